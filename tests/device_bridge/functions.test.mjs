// The bridge's functions on their own: listing merges, automation runs,
// the hub screenshot, the command table, the tool environment and the viewer watch.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { FIXTURES, makeState, readLines, request, tempFolder, waitFor } from "./helpers.mjs";
import {
  captureHubScreenshot, deviceEnvironment, deviceListing, lastViewed, parseAvailableSimulators, reservePort,
  runAgentDevice, validateAgentCommand, viewedDevice, watchViewer,
} from "../../src/device/bridge/device-bridge.mjs";

let hubPort;
let hubDir;
const cleanups = [];

before(async () => {
  // node:test hands `before` no test context; collect cleanups by hand.
  ({ hubDir } = makeState({ after: (fn) => cleanups.push(fn) }));
  hubPort = await reservePort();
  const hub = spawn(process.execPath, [path.join(FIXTURES, "hub.mjs"), "--port", String(hubPort)],
    { env: { ...process.env, QM_FAKE_HUB_DIR: hubDir }, stdio: "ignore" });
  cleanups.push(() => hub.kill("SIGKILL"));
  await waitFor("the hub", async () => (await request(hubPort, { path: "/readyz" }).catch(() => ({}))).status === 200);
});

// An Android SDK with a stand-in emulator that lists the given AVDs.
function fakeSdk(t, avds, status = 0) {
  const sdk = tempFolder(t);
  fs.mkdirSync(path.join(sdk, "platform-tools"));
  fs.mkdirSync(path.join(sdk, "emulator"));
  const emulator = path.join(sdk, "emulator", "emulator");
  fs.writeFileSync(emulator, `#!/bin/sh\n[ "$1" = -list-avds ] || exit 9\nprintf '%s' '${avds}'\nexit ${status}\n`);
  fs.chmodSync(emulator, 0o755);
  return sdk;
}

const simctlList = {
  devices: {
    "com.apple.CoreSimulator.SimRuntime.iOS-26-1": [
      { udid: "sim-1", name: "iPhone 17", state: "Booted", isAvailable: true, deviceTypeIdentifier: "com.apple.iPhone-17" },
      { udid: "SIM-NEW", name: "iPad Air", state: "Shutdown", deviceTypeIdentifier: "com.apple.iPad-Air" },
      { udid: "gone", name: "iPhone 12", isAvailable: false },
      { udid: "", name: "empty id" },
      { udid: "x".repeat(257), name: "long id" },
      { udid: "no-name" },
    ],
    "com.apple.CoreSimulator.SimRuntime.watchOS-11-0": [{ udid: "watch", name: "Watch" }],
    "com.apple.CoreSimulator.SimRuntime.iOS-18": [{ udid: "old", name: "n".repeat(300) }],
  },
};

after(() => {
  for (const fn of cleanups.reverse()) fn();
});

test("the listing merges never-booted simulators and virtual devices into the hub's", async (t) => {
  fs.writeFileSync(path.join(hubDir, "devices.json"), JSON.stringify({
    simulators: [{ id: "SIM-1", name: "iPhone 17", version: "iOS 26.1", platform: "ios", booted: true }],
    emulators: [{ id: "emulator-5554", name: "Pixel_9", version: "Android 16", platform: "android", booted: true }],
    errors: ["adb is slow"],
  }));
  fs.writeFileSync(path.join(hubDir, "simctl-list.json"), JSON.stringify(simctlList));
  const sdk = fakeSdk(t, `Pixel_9\n  Tablet_API_35  \n\n${"a".repeat(257)}\n`);
  const ctx = {
    hubPort, platform: "darwin", xcrun: path.join(FIXTURES, "xcrun"),
    env: { ...process.env, QM_FAKE_XCRUN_DIR: hubDir, ANDROID_HOME: sdk },
  };
  // The stand-in xcrun runs with the test's own environment.
  process.env.QM_FAKE_XCRUN_DIR = hubDir;
  const listing = await deviceListing(ctx);
  assert.deepEqual(listing.simulators.map((device) => device.id), ["SIM-1", "SIM-NEW", "old"]);
  assert.deepEqual(listing.simulators[1], {
    id: "SIM-NEW", name: "iPad Air", version: "iOS 26.1", platform: "ios", booted: false, physical: false, supported: false,
  });
  assert.equal(listing.simulators[2].name.length, 256);
  assert.equal(listing.simulators[2].version, "iOS 18");
  assert.deepEqual(listing.emulators.slice(1), [
    { id: "Tablet_API_35", name: "Tablet_API_35", version: "Android", platform: "android", booted: false },
  ]);
  assert.deepEqual(listing.errors, ["adb is slow"]);

  const parsed = parseAvailableSimulators(JSON.stringify(simctlList));
  assert.deepEqual(parsed[0], {
    id: "sim-1", name: "iPhone 17", version: "iOS 26.1", platform: "ios", booted: true, physical: false, supported: true,
  });
  assert.deepEqual(parseAvailableSimulators("not json"), []);

  // Elsewhere than macOS no simulator list is asked for; a failing emulator gives nothing.
  const linux = await deviceListing({ hubPort, platform: "linux", xcrun: "/nonexistent", env: { ...process.env, ANDROID_HOME: fakeSdk(t, "X\n", 1) } });
  assert.deepEqual(linux.simulators.map((device) => device.id), ["SIM-1"]);
  assert.equal(linux.emulators.length, 1);

  fs.writeFileSync(path.join(hubDir, "devices.json"), JSON.stringify({ error: "The hub lost its simulators." }));
  await assert.rejects(deviceListing({ hubPort, platform: "linux", env: process.env }), { message: "The hub lost its simulators." });
});

test("automation runs carry the target flags, folder and environment, and fail with their texts", async (t) => {
  const record = path.join(tempFolder(t), "agent.jsonl");
  const sdk = fakeSdk(t, "");
  const ctx = {
    agentCli: path.join(FIXTURES, "agent-device.mjs"), node: process.execPath, platform: "linux",
    env: { ...process.env, QM_FAKE_AGENT_RECORD: record, ANDROID_HOME: sdk },
  };
  const ios = { platform: "ios", id: "SIM-1", session: "qm-1" };
  const android = { platform: "android", id: "emulator-5554", session: "qm-2" };
  const folder = tempFolder(t);
  const ran = await runAgentDevice(ctx, ios, ["snapshot", "-i"], folder);
  assert.deepEqual(ran, { stdout: "ran snapshot", stderr: "note: done", exitCode: 0 });
  await runAgentDevice(ctx, android, ["press", "@e1"], "relative/folder");
  await runAgentDevice(ctx, ios, ["help", "press"], "/nonexistent-folder");
  await runAgentDevice(ctx, null, ["session", "list", "--json"], folder);
  const calls = readLines(record);
  assert.deepEqual(calls.map((call) => call.argv), [
    ["snapshot", "-i", "--platform", "ios", "--udid", "SIM-1", "--session", "qm-1"],
    ["press", "@e1", "--platform", "android", "--serial", "emulator-5554", "--session", "qm-2"],
    ["help", "press"],
    ["session", "list", "--json"],
  ]);
  assert.equal(calls[0].cwd, fs.realpathSync(folder));
  assert.equal(calls[1].cwd, process.cwd());
  assert.equal(calls[2].cwd, process.cwd());
  assert.equal(calls[0].env.AGENT_DEVICE_NO_UPDATE_NOTIFIER, "1");
  assert.equal(calls[0].env.ANDROID_SDK_ROOT, sdk);
  assert.ok(calls[0].env.PATH.startsWith(`${sdk}/platform-tools:${sdk}/emulator:${sdk}/cmdline-tools/latest/bin:`));

  const failures = [
    [["wait", "--fail"], "the device refused"],
    [["wait", "--fail-stdout"], "only stdout"],
    [["wait", "--fail-silent"], "Device command exited 4."],
    [["logs", "--flood"], "Device command output exceeded 8 MB."],
  ];
  for (const [argv, message] of failures) {
    await assert.rejects(runAgentDevice(ctx, ios, argv, folder), { message }, argv.join(" "));
  }
  await assert.rejects(runAgentDevice({ ...ctx, commandTimeoutMs: 300 }, ios, ["wait", "--hang"], folder),
    { message: "Device command timed out." });
});

test("the hub screenshot writes a private PNG; other answers fail", async (t) => {
  const folder = tempFolder(t);
  const ctx = { hubPort };
  const shot = await captureHubScreenshot(ctx, { platform: "ios", id: "SIM 1" }, "a.png", folder);
  assert.deepEqual(shot, { stdout: path.join(folder, "a.png"), stderr: "", exitCode: 0 });
  assert.equal(fs.statSync(shot.stdout).mode & 0o777, 0o600);
  assert.equal(fs.readFileSync(shot.stdout).subarray(0, 4).toString("latin1"), "\x89PNG");
  const [seen] = readLines(path.join(hubDir, "requests.jsonl")).filter((entry) => entry.url.includes("screenshot"));
  assert.deepEqual([seen.method, seen.url], ["POST", "/vendor/serve-sim/api/screenshot?device=SIM%201"]);
  const absolute = path.join(folder, "b.png");
  await captureHubScreenshot(ctx, { platform: "android", id: "emu" }, absolute, "relative");
  assert.ok(fs.existsSync(absolute));
  await assert.rejects(captureHubScreenshot(ctx, { platform: "ios", id: "missing" }, "c.png", folder),
    { message: "Device screenshot failed with HTTP 404." });
  await assert.rejects(captureHubScreenshot(ctx, { platform: "ios", id: "not-png" }, "c.png", folder),
    { message: "The device hub returned an invalid PNG." });
  assert.ok(!fs.existsSync(path.join(folder, "c.png")));
});

test("the command table accepts the automation words and refuses target overrides", () => {
  const accepted = [["snapshot"], ["press", "@e1"], ["type", "hello -- world"], ["help"], Array(40).fill("wait"),
    ["fill", "x".repeat(4096)], ["open", "--platformish"]];
  const refused = [[], ["rm"], ["Snapshot"], Array(41).fill("wait"), ["press", "--"], ["press", "--udid"],
    ["press", "--udid=ABC"], ["open", "--session=other"], ["open", "--config", "x"], ["type", "a\0b"],
    ["fill", "x".repeat(4097)], ["press", 1], "snapshot", null, ["--device=x", "snapshot"]];
  for (const argv of accepted) assert.equal(validateAgentCommand(argv), true, JSON.stringify(argv).slice(0, 60));
  for (const argv of refused) assert.equal(validateAgentCommand(argv), false, JSON.stringify(argv).slice(0, 60));
});

test("the tool environment finds the Android SDK and Java", (t) => {
  const home = tempFolder(t);
  const sdk = path.join(home, "Android", "Sdk");
  fs.mkdirSync(path.join(sdk, "platform-tools"), { recursive: true });
  const env = deviceEnvironment({ HOME: home, PATH: "/usr/bin" }, "linux");
  assert.equal(env.AGENT_DEVICE_NO_UPDATE_NOTIFIER, "1");
  assert.equal(env.ANDROID_HOME, sdk);
  assert.equal(env.PATH, `${sdk}/platform-tools:${sdk}/emulator:${sdk}/cmdline-tools/latest/bin:/usr/bin`);
  // A named SDK without platform-tools is passed over; no SDK leaves PATH alone.
  const bare = deviceEnvironment({ HOME: tempFolder(t), ANDROID_HOME: home, PATH: "/bin" }, "linux");
  assert.deepEqual([bare.PATH, bare.ANDROID_HOME], ["/bin", home]);
  const mac = deviceEnvironment({ HOME: tempFolder(t), PATH: "/bin", JAVA_HOME: "/jdk" }, "darwin");
  assert.equal(mac.PATH, "/jdk/bin:/bin");
});

test("viewer connections count as views of their device until they close", () => {
  const url = (text) => new URL(text, "http://127.0.0.1");
  const cases = [
    ["/vendor/serve-sim/helper/SIM%201/stream.mjpeg", "SIM 1"],
    ["/vendor/serve-sim/helper/SIM-1/stream.avcc", "SIM-1"],
    ["/vendor/serve-sim/helper/ws?device=SIM-2", "SIM-2"],
    ["/vendor/serve-sim/appstate?device=SIM-3", "SIM-3"],
    ["/vendor/serve-emu/ws?device=emu", "emu"],
    ["/vendor/serve-sim/helper/ws", null],
    ["/vendor/serve-sim/api/screenshot?device=SIM-1", null],
    ["/vendor/serve-sim/helper/SIM-1/config", null],
    [`/vendor/serve-emu/ws?device=${"e".repeat(257)}`, null],
    ["/vendor/serve-sim/helper/%E0%A4%A/stream.mjpeg", null],
  ];
  for (const [text, id] of cases) assert.equal(viewedDevice(url(text)), id, text);
  assert.equal(lastViewed("watched"), 0);
  const first = watchViewer(url("/vendor/serve-emu/ws?device=watched"));
  const second = watchViewer(url("/vendor/serve-sim/appstate?device=watched"));
  const before = Date.now();
  first();
  first();
  assert.ok(lastViewed("watched") >= before);
  second();
  const closed = lastViewed("watched");
  assert.ok(closed >= before && closed <= Date.now());
});

// The managed open, command and close routes and the reaper, served in this
// process over the stand-in hub and automation program, with a clock the
// tests move.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { FIXTURES, layoutTools, makeState, readLines, request, waitFor } from "./helpers.mjs";
import {
  createBridgeServer, reap, reservePort, watchViewer,
} from "../../src/device/bridge/device-bridge.mjs";
import { DeviceLeases, automationSessionName } from "../../src/device/bridge/device-leases.mjs";

const IDLE = 60_000;
const NOT_OPEN = "Open a device with dev device open from this terminal or Chat before controlling it.";
const DEVICES = {
  simulators: [
    { id: "SIM-1", name: "iPhone 17", version: "iOS 26.1", platform: "ios", booted: true },
    { id: "SIM-2", name: "iPhone 16", version: "iOS 26.1", platform: "ios", booted: false },
  ],
  emulators: [
    { id: "emulator-5554", name: "Pixel 9", version: "Android 16", platform: "android", booted: true },
    { id: "Pixel_8", name: "Pixel_8", version: "Android", platform: "android", booted: false },
  ],
};

let paths;
let ctx;
let port;
let clock;
let agentRecord;
const cleanups = [];

before(async () => {
  paths = makeState({ after: (fn) => cleanups.push(fn) });
  const tools = layoutTools(paths.state);
  const hubPort = await reservePort();
  const hub = spawn(process.execPath, [path.join(FIXTURES, "hub.mjs"), "--port", String(hubPort)],
    { env: { ...process.env, QM_FAKE_HUB_DIR: paths.hubDir }, stdio: "ignore" });
  cleanups.push(() => hub.kill("SIGKILL"));
  await waitFor("the hub", async () => (await request(hubPort, { path: "/readyz" }).catch(() => ({}))).status === 200);
  agentRecord = path.join(paths.root, "agent.jsonl");
  const automationState = path.join(paths.root, "agent-device");
  fs.mkdirSync(automationState);
  ctx = {
    token: crypto.randomBytes(32).toString("hex"),
    hubPort,
    agentCli: path.join(tools, "node_modules/agent-device/bin/agent-device.mjs"),
    node: process.execPath,
    platform: "linux",
    env: {
      ...process.env,
      QM_FAKE_AGENT_RECORD: agentRecord,
      QM_FAKE_AGENT_SESSIONS: path.join(paths.root, "sessions.json"),
      AGENT_DEVICE_STATE_DIR: automationState,
    },
  };
  const server = createBridgeServer(ctx);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = server.address().port;
  cleanups.push(() => { server.closeAllConnections(); server.close(); });
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

// Each test starts with an empty record, the stand-ins' default behaviour and
// a running automation daemon (this process stands in for it).
beforeEach(() => {
  clock = { now: Date.now() };
  ctx.leases = new DeviceLeases({ file: path.join(paths.state, "device-leases.json"), clock: () => clock.now, idleMs: IDLE });
  ctx.queues = new Map();
  for (const name of ["devices.json", "control.json"]) fs.rmSync(path.join(paths.hubDir, name), { force: true });
  fs.writeFileSync(path.join(paths.hubDir, "devices.json"), JSON.stringify(DEVICES));
  for (const file of [agentRecord, path.join(paths.hubDir, "requests.jsonl"), ctx.env.QM_FAKE_AGENT_SESSIONS]) {
    fs.rmSync(file, { force: true });
  }
  for (const name of ["QM_FAKE_AGENT_CLOSE", "QM_FAKE_AGENT_CLOSE_GATE"]) delete ctx.env[name];
  fs.writeFileSync(path.join(ctx.env.AGENT_DEVICE_STATE_DIR, "daemon.json"), JSON.stringify({ pid: process.pid }));
});

function managed(route, body) {
  return request(port, {
    method: "POST", path: `/managed/${route}`, body: JSON.stringify(body),
    headers: { authorization: `Bearer ${ctx.token}`, "content-type": "application/json" },
  });
}

async function ok(route, body) {
  const answer = await managed(route, body);
  assert.equal(answer.status, 200, `${route} ${JSON.stringify(body)}: ${answer.text}`);
  return answer.json;
}

function hubCalls(route) {
  return readLines(path.join(paths.hubDir, "requests.jsonl"))
    .filter((entry) => entry.url.split("?")[0] === route).map((entry) => JSON.parse(entry.body || "null"));
}

function agentRuns(word) {
  return readLines(agentRecord).filter((entry) => entry.argv[0] === word).map((entry) => entry.argv);
}

function control(value) {
  fs.writeFileSync(path.join(paths.hubDir, "control.json"), JSON.stringify(value));
}

test("an open boots what is not running, starts the simulator grid and answers the session", async () => {
  const cases = [
    // [body, hub boot answer, answered id, booted?, grid start?]
    [{ platform: "ios", id: "SIM-1" }, null, "SIM-1", false, true],
    [{ platform: "ios", id: "SIM-2" }, null, "SIM-2", true, true],
    [{ platform: "android", id: "emulator-5554" }, null, "emulator-5554", false, false],
    [{ platform: "android", id: "Pixel_8" }, { ok: true, serial: "emulator-5556", id: "Pixel_8" }, "emulator-5556", true, false],
    [{ platform: "android", id: "Pixel_8" }, { ok: true, id: "avd-Pixel_8" }, "avd-Pixel_8", true, false],
    [{ platform: "android", id: "Pixel_8" }, { ok: true, serial: "" }, "Pixel_8", true, false],
  ];
  for (const [body, bootAnswer, id, booted, grid] of cases) {
    fs.rmSync(path.join(paths.hubDir, "requests.jsonl"), { force: true });
    fs.writeFileSync(path.join(paths.hubDir, "devices.json"), JSON.stringify(DEVICES));
    control(bootAnswer ? { bootAnswer } : {});
    ctx.leases.booted.clear();
    const answer = await ok("open", { ...body, owner: "t1", scope: "/home/dev/tree" });
    const listed = [...DEVICES.simulators, ...DEVICES.emulators].find((device) => device.id === body.id);
    assert.deepEqual(answer, {
      platform: body.platform, id, name: listed.name, version: listed.version,
      session: automationSessionName("/home/dev/tree", "t1", body.platform, id),
    });
    assert.deepEqual(hubCalls("/api/devices/boot"), booted ? [{ platform: body.platform, id: body.id, name: listed.name }] : []);
    assert.deepEqual([...ctx.leases.booted.keys()], booted ? [`${body.platform}:${id}`] : []);
    assert.deepEqual(hubCalls("/vendor/serve-sim/grid/api/start"), grid ? [{ udid: id }] : []);
    assert.equal(ctx.leases.selected("t1").id, id);
  }
});

test("an open refuses bad bodies and unknown devices, and records a boot before a later step fails", async () => {
  for (const [body, error] of [
    [{ platform: "tv", id: "SIM-1" }, "A platform and device id are required."],
    [{ platform: "ios", id: "" }, "A platform and device id are required."],
    [{ platform: "ios", id: "x".repeat(257) }, "A platform and device id are required."],
    [[], "A platform and device id are required."],
    [{ platform: "ios", id: "emulator-5554" }, "Device was not found on this host."],
    [{ platform: "android", id: "SIM-9" }, "Device was not found on this host."],
  ]) {
    const answer = await managed("open", body);
    assert.equal(answer.status, 400);
    assert.deepEqual(answer.json, { error }, JSON.stringify(body).slice(0, 40));
  }
  control({ fail: ["/vendor/serve-sim/grid/api/start"] });
  const failed = await managed("open", { platform: "ios", id: "SIM-2", owner: "t1" });
  assert.deepEqual(failed.json, { error: "hub refused /vendor/serve-sim/grid/api/start" });
  assert.equal(ctx.leases.sessions.size, 0);
  const saved = JSON.parse(fs.readFileSync(ctx.leases.file, "utf8"));
  assert.deepEqual(saved.booted.map((boot) => [boot.platform, boot.id, boot.name]), [["ios", "SIM-2", "iPhone 16"]]);
});

test("a command runs on the owner's selected device, counts as use, and is checked first", async () => {
  const refused = await managed("command", { owner: "t1", argv: ["snapshot"] });
  assert.deepEqual([refused.status, refused.json], [400, { error: NOT_OPEN }]);
  await ok("open", { platform: "ios", id: "SIM-1", owner: "t1", scope: "/w" });
  const ios = automationSessionName("/w", "t1", "ios", "SIM-1");
  await ok("open", { platform: "android", id: "emulator-5554", owner: "t1", scope: "/w" });
  const android = automationSessionName("/w", "t1", "android", "emulator-5554");
  for (const argv of [[], ["rm", "-rf"], ["click", "--udid=SIM-2"], ["click", "--session", "x"], ["type", "--"], "snapshot", [1]]) {
    const answer = await managed("command", { owner: "t1", argv });
    assert.deepEqual(answer.json, { error: "Unsupported device command or target override." }, JSON.stringify(argv));
  }
  clock.now += 5_000;
  const answer = await ok("command", { owner: "t1", argv: ["snapshot", "-i"], cwd: paths.root });
  assert.deepEqual(answer, { stdout: "ran snapshot", stderr: "note: done", exitCode: 0, platform: "android", deviceId: "emulator-5554" });
  const [run] = readLines(agentRecord).filter((entry) => entry.argv[0] === "snapshot");
  assert.deepEqual(run.argv, ["snapshot", "-i", "--platform", "android", "--serial", "emulator-5554", "--session", android]);
  assert.equal(run.cwd, paths.root);
  assert.equal(ctx.leases.sessions.get(android).lastUsedAt, clock.now);
  assert.ok(ctx.leases.sessions.get(ios).lastUsedAt < clock.now);

  // Opening the simulator again selects it; a failing command answers its error.
  await ok("open", { platform: "ios", id: "SIM-1", owner: "t1", scope: "/w" });
  const failed = await managed("command", { owner: "t1", argv: ["click", "--fail"] });
  assert.deepEqual([failed.status, failed.json], [400, { error: "the device refused" }]);
  assert.ok(agentRuns("click")[0].includes("--udid"));

  // While a command runs, the reaper sees its session as in use.
  const gate = path.join(paths.root, "gate");
  const running = managed("command", { owner: "t1", argv: ["wait", "--gate", gate] });
  await waitFor("the held command", () => agentRuns("wait").length === 1);
  assert.equal(ctx.leases.isRunning(ios), true);
  clock.now += 2 * IDLE;
  await reap(ctx);
  assert.ok(ctx.leases.sessions.has(ios));
  assert.ok(!ctx.leases.sessions.has(android));
  fs.writeFileSync(gate, "");
  assert.equal((await running).status, 200);
  assert.equal(ctx.leases.isRunning(ios), false);
  assert.equal(ctx.leases.sessions.get(ios).lastUsedAt, clock.now);
});

test("a close releases every session its owner holds and tells the worktree's other owners", async () => {
  const empty = await ok("close", { owner: "t1" });
  assert.deepEqual(empty, { closed: false, platform: null, deviceId: null, shutdown: false });

  await ok("open", { platform: "ios", id: "SIM-1", owner: "t1", scope: "/w" });
  await ok("open", { platform: "ios", id: "SIM-1", owner: "t2", scope: "/w" });
  await ok("open", { platform: "ios", id: "SIM-2", owner: "t1", scope: "/w" });
  await ok("open", { platform: "android", id: "emulator-5554", owner: "t1", scope: "/other" });
  assert.equal(ctx.leases.sessions.size, 3);
  const answer = await ok("close", { owner: "t1" });
  assert.deepEqual(answer, { closed: true, platform: "android", deviceId: "emulator-5554", shutdown: true });
  assert.equal(ctx.leases.sessions.size, 0);
  // Only the device this bridge booted is shut down.
  assert.deepEqual(hubCalls("/api/devices/shutdown"), [{ platform: "ios", id: "SIM-2" }]);
  assert.equal(ctx.leases.booted.size, 0);
  assert.equal(agentRuns("close").length, 3);

  const closer = await managed("command", { owner: "t1", argv: ["snapshot"] });
  assert.deepEqual(closer.json, { error: NOT_OPEN });
  const other = await managed("command", { owner: "t2", argv: ["snapshot"] });
  assert.deepEqual(other.json, { error: "This device session was closed from another terminal or Chat in this worktree. " +
    "Run dev device open platform=ios id=SIM-1 to continue." });
  // Opening again clears the notice.
  await ok("open", { platform: "ios", id: "SIM-1", owner: "t2", scope: "/w" });
  assert.equal((await managed("command", { owner: "t2", argv: ["snapshot"] })).status, 200);
});

test("an idle release ends the session unless a command used it meanwhile", async () => {
  const session = (await ok("open", { platform: "ios", id: "SIM-2", owner: "t1", scope: "/w" })).session;
  const gate = path.join(paths.root, "close-gate");
  fs.rmSync(gate, { force: true });
  ctx.env.QM_FAKE_AGENT_CLOSE_GATE = gate;
  clock.now += IDLE + 1;
  const pass = reap(ctx);
  await waitFor("the held close", () => agentRuns("close").length === 1);
  clock.now += 1_000;
  const command = managed("command", { owner: "t1", argv: ["snapshot"] });
  await waitFor("the command's use", () => ctx.leases.sessions.get(session).lastUsedAt === clock.now);
  fs.writeFileSync(gate, "");
  await pass;
  assert.equal((await command).status, 200);
  assert.ok(ctx.leases.sessions.has(session));
  assert.deepEqual(hubCalls("/api/devices/shutdown"), []);

  // Left alone, the session is released, its boot shut down and its owner told why.
  clock.now += IDLE + 1;
  await reap(ctx);
  assert.ok(!ctx.leases.sessions.has(session));
  assert.deepEqual(hubCalls("/api/devices/shutdown"), [{ platform: "ios", id: "SIM-2" }]);
  const notice = await managed("command", { owner: "t1", argv: ["snapshot"] });
  assert.deepEqual(notice.json, { error: "This device session ended after 1 minutes without use, and the device it " +
    "booted was shut down. Run dev device open platform=ios id=SIM-2 to continue." });
});

test("abandoned automation sessions are ended once both their activity and viewers are old, and retried", async () => {
  const old = new Date("2025-01-01T00:00:00Z");
  const stateDir = (name) => {
    const dir = path.join(paths.root, name);
    fs.mkdirSync(dir, { recursive: true });
    fs.utimesSync(dir, old, old);
    return dir;
  };
  await ok("open", { platform: "ios", id: "SIM-1", owner: "t1", scope: "/w" });
  const recorded = automationSessionName("/w", "t1", "ios", "SIM-1");
  const abandoned = automationSessionName("/gone", "t9", "ios", "SIM-1");
  const recent = automationSessionName("/recent", "t9", "ios", "SIM-2");
  const viewed = automationSessionName("/viewed", "t9", "android", "emulator-5554");
  fs.writeFileSync(ctx.env.QM_FAKE_AGENT_SESSIONS, JSON.stringify({ data: { sessions: [
    { name: recorded, platform: "ios", id: "SIM-1", createdAt: old.toISOString() },
    { name: abandoned, platform: "ios", id: "SIM-1", createdAt: old.toISOString(), sessionStateDir: stateDir("a") },
    { name: recent, platform: "ios", id: "SIM-2", createdAt: new Date(clock.now).toISOString() },
    { name: viewed, platform: "android", id: "emulator-5554", createdAt: old.toISOString() },
    { name: "default", platform: "ios", id: "SIM-1", createdAt: old.toISOString() },
  ] } }));
  const release = watchViewer(new URL("http://127.0.0.1/vendor/serve-emu/ws?device=emulator-5554"));
  try {
    ctx.env.QM_FAKE_AGENT_CLOSE = "fail";
    await reap(ctx);
    await reap(ctx);
    const ended = () => agentRuns("close").map((argv) => argv[argv.indexOf("--session") + 1]);
    // A failed end is tried again on the next pass.
    assert.deepEqual(ended(), [abandoned, abandoned]);
    delete ctx.env.QM_FAKE_AGENT_CLOSE;
    await reap(ctx);
    assert.deepEqual(ended(), [abandoned, abandoned, abandoned]);
    assert.ok(ctx.leases.sessions.has(recorded));
    // Without a running automation daemon there is nothing to list or end.
    fs.rmSync(path.join(ctx.env.AGENT_DEVICE_STATE_DIR, "daemon.json"));
    await reap(ctx);
    assert.equal(agentRuns("session").length, 3);
  } finally {
    release();
  }
});

test("a boot record is shut down only once nobody holds it, its idle time has passed and no viewer is open", async () => {
  const booted = (platform, id, age) => ctx.leases.booted.set(`${platform}:${id}`, { platform, id, name: id, bootedAt: clock.now - age });
  booted("ios", "SIM-1", 2 * IDLE);        // held by a session in use
  booted("ios", "SIM-2", IDLE / 2);        // booted too recently
  booted("android", "emulator-5554", 2 * IDLE);  // a viewer is open
  booted("android", "Pixel_8", 2 * IDLE);  // listed as not booted: nothing to shut down
  booted("android", "emulator-5556", 2 * IDLE);  // gone from the listing: shut down
  ctx.leases.open("t1", "/w", "ios", "SIM-1");
  const listing = structuredClone(DEVICES);
  listing.simulators[1].booted = true;
  fs.writeFileSync(path.join(paths.hubDir, "devices.json"), JSON.stringify(listing));
  const release = watchViewer(new URL("http://127.0.0.1/vendor/serve-emu/ws?device=emulator-5554"));
  await reap(ctx);
  assert.deepEqual(hubCalls("/api/devices/shutdown"), [{ platform: "android", id: "emulator-5556" }]);
  assert.deepEqual([...ctx.leases.booted.keys()], ["ios:SIM-1", "ios:SIM-2", "android:emulator-5554"]);
  release();
  clock.now += IDLE;
  ctx.leases.touch(automationSessionName("/w", "t1", "ios", "SIM-1"));
  await reap(ctx);
  assert.deepEqual(hubCalls("/api/devices/shutdown").map((call) => call.id).sort(), ["SIM-2", "emulator-5554", "emulator-5556"]);
  assert.deepEqual([...ctx.leases.booted.keys()], ["ios:SIM-1"]);
});

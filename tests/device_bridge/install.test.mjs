// Installing the device tools and preparing the state folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  FIXTURES, TOOL_VERSION, bridgeEnv, layoutTools, makeState, mode, readLines, runBridge, startBridge, waitFor,
} from "./helpers.mjs";
import { ensureTools } from "../../src/device/bridge/device-bridge.mjs";

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

test("the state folder is made private with its parents; a shared or foreign one is refused by name", async (t) => {
  const paths = makeState(t);
  const nested = path.join(paths.root, "a", "b", "state");
  fs.mkdirSync(path.join(nested, "tools"), { recursive: true, mode: 0o700 });
  fs.rmSync(path.join(nested, "tools"), { recursive: true });
  fs.rmSync(path.join(paths.root, "a"), { recursive: true });
  const env = bridgeEnv(paths, { QM_FAKE_NPM_MODE: "incomplete" });
  const created = await runBridge(["serve", "--state", nested], env);
  assert.equal(created.status, 1);
  assert.equal(created.stderr, "Device tool installation is incomplete.\n");
  assert.equal(mode(nested), 0o700);
  assert.equal(mode(path.join(nested, "tools")), 0o700);

  const shared = path.join(paths.root, "shared");
  fs.mkdirSync(shared, { mode: 0o755 });
  fs.chmodSync(shared, 0o755);
  const link = path.join(paths.root, "link");
  fs.symlinkSync(paths.state, link);
  for (const folder of [shared, link]) {
    const refused = await runBridge(["serve", "--state", folder], env);
    assert.equal(refused.status, 1);
    assert.equal(refused.stderr, `The device state folder ${folder} must be a folder of this user with mode 0700.\n`);
  }
});

test("the install runs npm ci without scripts in a staging folder and removes it", async (t) => {
  const paths = makeState(t);
  const record = path.join(paths.root, "npm.jsonl");
  const bridge = await startBridge(t, paths, { env: { QM_FAKE_NPM_RECORD: record } });
  const [call] = readLines(record);
  assert.equal(call.argv.length, 6);
  const staging = call.argv[3];
  assert.deepEqual(call.argv, ["ci", "--ignore-scripts", "--prefix", staging, "--no-audit", "--no-fund"]);
  assert.match(path.basename(staging), new RegExp(`^\\.staging-${bridge.child.pid}-[0-9a-f]{8}$`));
  assert.equal(path.dirname(staging), path.join(paths.state, "tools"));
  assert.equal(call.notifier, "false");
  assert.deepEqual(call.files, ["package-lock.json", "package.json"]);
  assert.deepEqual(fs.readdirSync(path.join(paths.state, "tools")), [TOOL_VERSION]);
  assert.equal(fs.readFileSync(path.join(paths.tools, ".install-complete"), "utf8"), `${TOOL_VERSION}\n`);
  assert.equal(mode(path.join(paths.tools, ".install-complete")), 0o600);
  assert.equal(mode(path.join(paths.state, "tools")), 0o700);
  const lock = JSON.parse(fs.readFileSync(path.join(paths.tools, "package-lock.json"), "utf8"));
  assert.equal(lock.lockfileVersion, 3);
});

test("two installs racing end with one tools folder and no staging", async (t) => {
  const paths = makeState(t);
  const gate = path.join(paths.root, "gate");
  const record = path.join(paths.root, "npm.jsonl");
  // The stand-in npm reads its behaviour from the environment it inherits.
  Object.assign(process.env, { QM_FAKE_NPM_MODE: `gate:${gate}`, QM_FAKE_NPM_RECORD: record });
  t.after(() => { delete process.env.QM_FAKE_NPM_MODE; delete process.env.QM_FAKE_NPM_RECORD; });
  const npm = path.join(FIXTURES, "npm");
  const installs = [ensureTools(paths.state, { npm }), ensureTools(paths.state, { npm })];
  await waitFor("both installs to start", () => readLines(record).length === 2);
  fs.writeFileSync(gate, "");
  assert.deepEqual(await Promise.all(installs), [paths.tools, paths.tools]);
  assert.deepEqual(fs.readdirSync(path.join(paths.state, "tools")), [TOOL_VERSION]);
  // A complete folder is used as it is.
  fs.rmSync(record);
  assert.equal(await ensureTools(paths.state, { npm }), paths.tools);
  assert.deepEqual(readLines(record), []);
});

test("install and hub failures end the start with their texts", async (t) => {
  const cases = [
    { env: { QM_FAKE_NPM_MODE: "fail" }, text: "Device tool installation failed: npm ERR! network unreachable" },
    { env: { QM_FAKE_NPM_MODE: "silent-fail" }, text: "Device tool installation failed: 7" },
    { env: { QM_FAKE_NPM_MODE: "incomplete" }, text: "Device tool installation is incomplete." },
    { env: { PATH: "/nonexistent" }, text: "Device tool installation failed: spawn npm ENOENT" },
    { env: { QM_FAKE_HUB_MODE: "exit" }, tools: true,
      text: "Device hub exited with status 3. hub: cannot open the simulator service" },
    { env: { QM_FAKE_HUB_MODE: "never-ready" }, tools: true, text: "Device hub did not become ready." },
  ];
  await Promise.all(cases.map(async (item) => {
    const paths = makeState(t);
    if (item.tools) layoutTools(paths.state);
    const result = await runBridge(["serve", "--state", paths.state], bridgeEnv(paths, item.env));
    assert.equal(result.status, 1, item.text);
    assert.equal(result.stderr, `${item.text}\n`);
    assert.equal(result.stdout, "");
    assert.ok(!fs.existsSync(path.join(paths.state, "hub.pid")));
    const tools = path.join(paths.state, "tools");
    if (!item.tools && fs.existsSync(tools)) assert.deepEqual(fs.readdirSync(tools), []);
    if (item.env.QM_FAKE_HUB_MODE === "never-ready") {
      const hub = JSON.parse(fs.readFileSync(path.join(paths.hubDir, "hub.json"), "utf8"));
      await waitFor("the hub to be stopped", () => !alive(hub.pid));
    }
  }));
});

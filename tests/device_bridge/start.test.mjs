// Starting and stopping the bridge: readiness, leftover hubs, arguments, the watchdog.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { BRIDGE, exited, layoutTools, makeState, mode, runBridge, startBridge, waitFor } from "./helpers.mjs";
import { stopLeftoverHub } from "../../src/device/bridge/device-bridge.mjs";

const USAGE = "Usage: bridge.mjs serve --state <private-directory> [--ready-file <path>] [--parent-pid <pid>]\n";

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

test("a start with complete tools prints one readiness line and keeps its files private", async (t) => {
  const paths = makeState(t);
  layoutTools(paths.state);
  const readyFile = path.join(paths.root, "ready", "bridge.json");
  const bridge = await startBridge(t, paths, { args: ["--ready-file", readyFile] });
  const { ready, hub } = bridge;
  assert.deepEqual(Object.keys(ready), ["ready", "port", "token", "agentCli", "node"]);
  assert.equal(ready.ready, true);
  assert.match(ready.token, /^[0-9a-f]{64}$/);
  assert.ok(ready.port > 0 && ready.port < 65536 && ready.port !== hub.port);
  assert.equal(ready.agentCli, path.join(paths.tools, "node_modules/agent-device/bin/agent-device.mjs"));
  assert.equal(ready.node, process.execPath);
  assert.deepEqual(hub.argv, ["--host", "127.0.0.1", "--port", String(hub.port), "--hide-boot-device"]);

  const pidFile = path.join(paths.state, "hub.pid");
  assert.equal(fs.readFileSync(pidFile, "utf8").trim(), String(hub.pid));
  assert.equal(mode(pidFile), 0o600);
  assert.equal(fs.readFileSync(readyFile, "utf8"), `${bridge.line}\n`);
  assert.equal(mode(readyFile), 0o600);
  assert.equal(mode(path.dirname(readyFile)), 0o700);
  assert.deepEqual(fs.readdirSync(path.dirname(readyFile)), ["bridge.json"]);

  bridge.child.kill("SIGTERM");
  assert.equal(await exited(bridge.child), 0);
  assert.equal(bridge.stdout(), `${bridge.line}\n`);
  assert.ok(!fs.existsSync(pidFile));
  await waitFor("the hub to stop", () => !alive(hub.pid));
});

// Starts a process group the way an earlier bridge's hub is left behind: the
// leader exits at once, its members are orphans.
function orphanGroup(commands) {
  const script = commands.map((command) => `${command} >/dev/null 2>&1 &`).join(" ") + " echo $!";
  const leader = spawnSync("setsid", ["sh", "-c", script], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  const last = Number(leader.stdout.trim());
  const [ppid, group] = spawnSync("ps", ["-o", "ppid=,pgid=", "-p", String(last)], { encoding: "utf8" })
    .stdout.trim().split(/\s+/).map(Number);
  assert.ok(last > 1 && group > 1, `no orphan group: ${leader.stdout}`);
  return { group, last, ppid };
}

function killGroup(group) {
  if (group > 1) {
    try { process.kill(-group, "SIGKILL"); } catch {}
  }
}

test("a leftover hub group is stopped; a group holding another program is left alone", async (t) => {
  const paths = makeState(t);
  const tools = layoutTools(paths.state);
  // A sleeper whose command line names the tools folder, as a hub's does.
  fs.writeFileSync(path.join(tools, "sleeper.cjs"), "setInterval(() => {}, 1000);\n");
  const sleeper = `${process.execPath} ${path.join(tools, "sleeper.cjs")}`;
  const pidFile = path.join(paths.state, "hub.pid");

  const unrelated = orphanGroup([sleeper, "sleep 600"]);
  t.after(() => killGroup(unrelated.group));
  if (unrelated.ppid !== 1) return t.skip("orphans are not reparented to process 1 here");
  fs.writeFileSync(pidFile, `${unrelated.group}\n`);
  assert.equal(await stopLeftoverHub(pidFile, tools), false);
  assert.ok(!fs.existsSync(pidFile));
  assert.ok(alive(unrelated.last));

  for (const text of ["1\n", "abc\n", "-5\n"]) {
    fs.writeFileSync(pidFile, text);
    assert.equal(await stopLeftoverHub(pidFile, tools), false);
    assert.ok(!fs.existsSync(pidFile));
  }

  const leftover = orphanGroup([sleeper, sleeper]);
  t.after(() => killGroup(leftover.group));
  fs.writeFileSync(pidFile, `${leftover.group}\n`);
  const bridge = await startBridge(t, paths);
  await waitFor("the leftover group to die", () => !alive(leftover.last));
  assert.match(bridge.stderr(), /^Stopped a device hub that an earlier bridge left running\.\n/);
  assert.equal(fs.readFileSync(pidFile, "utf8").trim(), String(bridge.hub.pid));
});

test("wrong arguments print the usage line; an old Node is refused", async (t) => {
  const paths = makeState(t);
  const wrong = [[], ["serve"], ["serve", "--state"], ["start", "--state", paths.state],
    ["serve", "--state", paths.state, "--ready-file"], ["serve", "--state", paths.state, "--verbose", "1"],
    ["serve", "--state", paths.state, "--parent-pid", "me"]];
  const results = await Promise.all(wrong.map((args) => runBridge(args, process.env, BRIDGE)));
  results.forEach((result, i) => {
    assert.equal(result.status, 1, JSON.stringify(wrong[i]));
    assert.equal(result.stderr, USAGE);
  });
  const system = spawnSync("/usr/bin/node", ["--version"], { encoding: "utf8" });
  const major = Number((system.stdout || "v99").slice(1).split(".")[0]);
  if (system.error || major >= 22) return t.skip("no Node older than 22 on this host");
  const old = await runBridge(["serve", "--state", paths.state], process.env, BRIDGE, "/usr/bin/node");
  assert.equal(old.status, 1);
  assert.equal(old.stderr, "Device viewing requires Node.js 22 or newer.\n");
});

test("the bridge stops with 0 when its parent is gone, removing hub.pid", async (t) => {
  const paths = makeState(t);
  layoutTools(paths.state);
  const parent = spawn("sleep", ["600"]);
  t.after(() => parent.kill("SIGKILL"));
  const bridge = await startBridge(t, paths, { args: ["--parent-pid", String(parent.pid)] });
  assert.ok(fs.existsSync(path.join(paths.state, "hub.pid")));
  parent.kill("SIGKILL");
  assert.equal(await exited(bridge.child), 0);
  assert.ok(!fs.existsSync(path.join(paths.state, "hub.pid")));
  await waitFor("the hub to stop", () => !alive(bridge.hub.pid));
});

test("the hub's exit stops the bridge with 1", async (t) => {
  const paths = makeState(t);
  layoutTools(paths.state);
  const bridge = await startBridge(t, paths);
  process.kill(bridge.hub.pid, "SIGKILL");
  assert.equal(await exited(bridge.child), 1);
  assert.ok(!fs.existsSync(path.join(paths.state, "hub.pid")));
});

// Shared pieces of the device bridge tests: private state folders, a
// complete tools folder made of the stand-ins, a bridge process and plain
// HTTP exchanges with it.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE = path.resolve(here, "../..");
export const BRIDGE = path.join(SOURCE, "src/device/bridge/device-bridge.mjs");
export const FIXTURES = path.join(SOURCE, "tests/fixtures/device");
export const RUN_BRIDGE = path.join(FIXTURES, "run-bridge.mjs");
export const TOOL_VERSION = "0.12.0+0.21.12";

export function tempFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "qm-device-"));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// A state folder (0700) with its hub folder beside it.
export function makeState(t) {
  const root = tempFolder(t);
  const state = path.join(root, "state");
  fs.mkdirSync(state, { mode: 0o700 });
  const hubDir = path.join(root, "hub");
  fs.mkdirSync(hubDir);
  return { root, state, hubDir, tools: path.join(state, "tools", TOOL_VERSION) };
}

export function layoutTools(state) {
  const tools = path.join(state, "tools", TOOL_VERSION);
  const entries = [
    ["node_modules/expo-device-hub/dist/server/cli.mjs", "hub.mjs"],
    ["node_modules/agent-device/bin/agent-device.mjs", "agent-device.mjs"],
  ];
  for (const [entry, standIn] of entries) {
    fs.mkdirSync(path.dirname(path.join(tools, entry)), { recursive: true });
    fs.writeFileSync(path.join(tools, entry), `import ${JSON.stringify(pathToFileURL(path.join(FIXTURES, standIn)).href)};\n`);
  }
  fs.writeFileSync(path.join(tools, ".install-complete"), `${TOOL_VERSION}\n`);
  return tools;
}

export function bridgeEnv(paths, extra = {}) {
  return {
    ...process.env,
    PATH: `${FIXTURES}:${process.env.PATH}`,
    QM_FAKE_HUB_DIR: paths.hubDir,
    QM_FAKE_XCRUN: path.join(FIXTURES, "xcrun"),
    QM_FAKE_XCRUN_DIR: paths.hubDir,
    ...extra,
  };
}

// Waits for a condition, polling; fails after `ms`.
export async function waitFor(what, condition, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export function exited(child, ms = 30_000) {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode ?? child.signalCode);
    const timer = setTimeout(() => reject(new Error("the process did not exit")), ms);
    child.once("exit", (code, signal) => { clearTimeout(timer); resolve(code ?? signal); });
  });
}

// Runs a bridge to its end; for starts that must fail.
export async function runBridge(args, env, program = RUN_BRIDGE, node = process.execPath) {
  const child = spawn(node, [program, ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (chunk) => { stdout += chunk; });
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const status = await exited(child, 120_000);
  return { status, stdout, stderr };
}

// Starts a bridge and waits for its readiness line.
export async function startBridge(t, paths, { env = {}, args = [] } = {}) {
  const child = spawn(process.execPath, [RUN_BRIDGE, "serve", "--state", paths.state, ...args],
    { env: bridgeEnv(paths, env), stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await exited(child).catch(() => child.kill("SIGKILL"));
    }
  });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no readiness line; stderr: ${stderr}`)), 60_000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const end = stdout.indexOf("\n");
      if (end >= 0) { clearTimeout(timer); resolve(stdout.slice(0, end)); }
    });
    child.once("exit", (code) => { clearTimeout(timer); reject(new Error(`bridge exited ${code}: ${stderr}`)); });
  });
  const ready = JSON.parse(line);
  const hub = JSON.parse(fs.readFileSync(path.join(paths.hubDir, "hub.json"), "utf8"));
  return { child, ready, hub, line, stderr: () => stderr, stdout: () => stdout };
}

export function bearer(ready) {
  return { authorization: `Bearer ${ready.token}` };
}

export function cookie(ready) {
  return { cookie: `other=1; quillmoret_device_${ready.token.slice(0, 12)}=${ready.token}` };
}

// One HTTP exchange; headers are sent as given.
export function request(port, { method = "GET", path: target = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: target, headers, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => {
        const buffer = Buffer.concat(chunks);
        let json;
        try { json = JSON.parse(buffer.toString("utf8")); } catch {}
        resolve({ status: res.statusCode, headers: res.headers, body: buffer, text: buffer.toString("utf8"), json });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Writes raw bytes and collects everything until the peer closes (or `until` matches).
export function rawExchange(port, bytes, { until, ms = 20_000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    let received = Buffer.alloc(0);
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`no answer; got ${received}`)); }, ms);
    const done = () => { clearTimeout(timer); socket.destroy(); resolve(received.toString("latin1")); };
    socket.on("data", (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (until && until.test(received.toString("latin1"))) done();
    });
    socket.on("end", done);
    socket.on("close", done);
    socket.on("error", done);
    socket.write(bytes);
  });
}

export function readLines(file) {
  try {
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
}

export function mode(file) {
  return fs.statSync(file).mode & 0o777;
}

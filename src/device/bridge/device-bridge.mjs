// The device bridge: installs the device tools once per tool version, runs
// the device hub on a private loopback port and serves one loopback endpoint
// with two faces: the managed routes for the daemon (bearer token) and an
// allow-listed proxy of the hub's viewer for the app's embedded viewer
// (session cookie).
//
// Usage: device-bridge.mjs serve --state <folder> [--ready-file <path>] [--parent-pid <pid>]

import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  DeviceLeases, deviceKey, idleMilliseconds, ownerFor, reaperTimes, scopeFor, validDevice,
} from "./device-leases.mjs";
import { deviceViewerClipboardScript } from "./device-viewer-clipboard.mjs";

const NODE_MAJOR = Number(process.versions.node.split(".")[0]);
if (!(NODE_MAJOR >= 22)) {
  process.stderr.write("Device viewing requires Node.js 22 or newer.\n");
  process.exit(1);
}

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const HUB_VERSION = "0.12.0";
export const AUTOMATION_VERSION = "0.21.12";
export const TOOL_VERSION = `${HUB_VERSION}+${AUTOMATION_VERSION}`;
export const HUB_ENTRY = path.join("node_modules", "expo-device-hub", "dist", "server", "cli.mjs");
export const AUTOMATION_ENTRY = path.join("node_modules", "agent-device", "bin", "agent-device.mjs");

export const USAGE = "Usage: bridge.mjs serve --state <private-directory> [--ready-file <path>] [--parent-pid <pid>]";
export const BODY_LIMIT = 16_384;
export const CLIPBOARD_BODY_LIMIT = 6_100_000;
export const PAGE_LIMIT = 1_000_000;
// Socket buffers of the proxy: video streams pass in large pieces.
const STREAM_BUFFER = 1 << 20;
export const OPEN_BODY_LIMIT = BODY_LIMIT;
export const COMMAND_BODY_LIMIT = 32_768;
export const CLOSE_BODY_LIMIT = BODY_LIMIT;

const VIEWER_READS = [
  /^\/$/,
  /^\/favicon\.ico$/,
  /^\/_expo\/static\/(?:[\w.-]+\/)*[\w.-]+$/,
  /^\/assets\/(?:[\w.-]+\/)*[\w.-]+$/,
  /^\/api\/devices$/,
  /^\/vendor\/serve-sim\/api$/,
  /^\/vendor\/serve-sim\/api\/screenshot$/,
  /^\/vendor\/serve-sim\/api\/event-log(?:\/events)?$/,
  /^\/vendor\/serve-sim\/helper\/[^/]+\/(?:stream\.mjpeg|stream\.avcc|config|health|ax|foreground)$/,
  /^\/vendor\/serve-sim\/appstate$/,
  /^\/vendor\/serve-emu\/api\/(?:devices|screenshot|stream-mode|stream-settings|accessibility|fold)$/,
  /^\/vendor\/serve-emu\/health$/,
];
const VIEWER_WRITES = [
  /^\/vendor\/serve-sim\/api\/screenshot$/,
  /^\/vendor\/serve-emu\/api\/(?:screenshot|stream-mode|stream-settings|fold)$/,
];
const VIEWER_SOCKETS = [
  /^\/api\/devices\/ws$/,
  /^\/api\/argent-interactions\/ws$/,
  /^\/vendor\/serve-sim\/helper\/ws$/,
  /^\/vendor\/serve-emu\/ws$/,
];
const NEVER_FORWARDED = new Set([
  "connection", "host", "cookie", "authorization", "accept-encoding", "content-length",
  "transfer-encoding", "upgrade", "sec-websocket-extensions", "origin",
]);

export const AUTOMATION_COMMANDS = new Set([
  "alert", "appstate", "apps", "back", "capabilities", "click", "clipboard", "close", "doctor", "fill",
  "find", "focus", "gesture", "get", "home", "help", "install", "is", "keyboard", "logs", "longpress",
  "open", "orientation", "press", "screenshot", "scroll", "settings", "snapshot", "swipe", "type", "wait",
]);
const TARGET_FLAGS = ["--platform", "--udid", "--serial", "--session", "--config", "--device"];

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function log(message) {
  process.stderr.write(`${new Date().toISOString()} ${message}\n`);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---------------------------------------------------------------------------
// Private files and folders

// The state folder: created 0700 with its parents; an existing one must be a
// real folder of this user that neither the group nor others can use.
export function preparePrivateFolder(folder) {
  let info;
  try {
    info = fs.lstatSync(folder);
  } catch (error) {
    if (error.code !== "ENOENT") throw new Error(`Cannot use the device state folder ${folder}: ${error.message}`);
    try {
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      fs.chmodSync(folder, 0o700);
    } catch (mkdirError) {
      throw new Error(`Cannot create the device state folder ${folder}: ${mkdirError.message}`);
    }
    info = fs.lstatSync(folder);
  }
  const uid = typeof process.getuid === "function" ? process.getuid() : info.uid;
  if (!info.isDirectory() || info.uid !== uid || (info.mode & 0o077) !== 0) {
    throw new Error(`The device state folder ${folder} must be a folder of this user with mode 0700.`);
  }
}

function makeFolder(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
}

// Writes through a 0600 temporary file beside the target and a rename.
export function writePrivateFile(file, text) {
  const temporary = `${file}.${process.pid}.${crypto.randomBytes(4).toString("hex")}.tmp`;
  try {
    fs.writeFileSync(temporary, text, { mode: 0o600, flag: "wx" });
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

// ---------------------------------------------------------------------------
// Child processes

// Runs a program without a shell and collects its output. `limit` caps the
// characters kept of each stream; beyond it the child is stopped and the
// result says so.
export function runProgram(program, args, options = {}) {
  const { cwd, env, input, timeoutMs, limit = 32_000_000, combinedLimit, stdin = "ignore" } = options;
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(program, args, {
        cwd, env, stdio: [input !== undefined ? "pipe" : stdin, "pipe", "pipe"],
      });
    } catch (error) {
      resolve({ error, stdout: "", stderr: "", status: null });
      return;
    }
    let stdout = "";
    let stderr = "";
    let timedOut = false;
    let overflow = false;
    let settled = false;
    const timer = timeoutMs ? setTimeout(() => { timedOut = true; child.kill("SIGTERM"); }, timeoutMs) : null;
    const watch = () => {
      const over = combinedLimit !== undefined
        ? stdout.length + stderr.length > combinedLimit
        : stdout.length > limit || stderr.length > limit;
      if (over && !overflow) {
        overflow = true;
        child.kill("SIGTERM");
      }
    };
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", (chunk) => { if (!overflow) stdout += chunk; watch(); });
    child.stderr.on("data", (chunk) => { if (!overflow) stderr += chunk; watch(); });
    const finish = (result) => {
      if (settled) return;
      settled = true;
      if (timer) clearTimeout(timer);
      resolve({ stdout, stderr, timedOut, overflow, ...result });
    };
    child.on("error", (error) => finish({ error, status: null, signal: null }));
    child.on("close", (status, signal) => finish({ status, signal }));
    if (input !== undefined) {
      child.stdin.on("error", () => {});
      child.stdin.end(input);
    }
  });
}

function processExists(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

function exitedPromise(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once("exit", () => resolve()));
}

// Stops a child that leads its own process group: SIGTERM to the group, up
// to `graceMs` for the child to exit, then SIGKILL to the group.
export async function stopProcessGroup(child, graceMs = 3000) {
  if (!child || !child.pid) return;
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return;
  }
  if (child.exitCode === null && child.signalCode === null) {
    await Promise.race([exitedPromise(child), sleep(graceMs)]);
  }
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {}
}

const HOST_TOOL_COMMAND = /(^|\/|\s)(simctl|adb)(\s|$)/;

// Stops the hub an earlier bridge left running, named by `hub.pid`: only
// when its group is made of orphaned device-tool processes, so a reused
// process id never takes an unrelated program with it.
export async function stopLeftoverHub(pidFile, toolsFolder, { ps = "ps" } = {}) {
  let text;
  try {
    text = fs.readFileSync(pidFile, "utf8");
  } catch {
    return false;
  }
  fs.rmSync(pidFile, { force: true });
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return false;
  const group = Number(trimmed);
  if (!(group > 1)) return false;
  const listing = await runProgram(ps, ["-A", "-o", "pid=,ppid=,pgid=,command="], { timeoutMs: 5000, limit: 32_000_000 });
  if (listing.error || listing.status !== 0 || listing.overflow) return false;
  const members = [];
  for (const line of listing.stdout.split("\n")) {
    const match = /^\s*(\d+)\s+(\d+)\s+(\d+)\s?(.*)$/.exec(line);
    if (match && Number(match[3]) === group) {
      members.push({ pid: Number(match[1]), ppid: Number(match[2]), command: match[4] });
    }
  }
  if (members.length === 0) return false;
  const pids = new Set(members.map((member) => member.pid));
  const ours = members.every((member) =>
    (member.ppid === 1 || pids.has(member.ppid)) &&
    (member.command.includes(toolsFolder) || HOST_TOOL_COMMAND.test(member.command)));
  if (!ours) return false;
  try {
    process.kill(-group, "SIGKILL");
  } catch {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Tools

export function toolsFolderOf(state) {
  return path.join(state, "tools", TOOL_VERSION);
}

function toolsComplete(folder) {
  try {
    if (!fs.existsSync(path.join(folder, HUB_ENTRY)) || !fs.existsSync(path.join(folder, AUTOMATION_ENTRY))) return false;
    return fs.readFileSync(path.join(folder, ".install-complete"), "utf8").trim() === TOOL_VERSION;
  } catch {
    return false;
  }
}

// Installs the hub and the automation program from the pinned lock file into
// <state>/tools/<tool version>, once; a staging folder keeps a half-done
// install out of sight, and a bridge that loses a race uses the winner's.
export async function ensureTools(state, { npm = "npm", sourceFolder = HERE, timeoutMs = 600_000 } = {}) {
  const folder = toolsFolderOf(state);
  if (toolsComplete(folder)) return folder;
  const tools = path.join(state, "tools");
  makeFolder(tools);
  const staging = path.join(tools, `.staging-${process.pid}-${crypto.randomBytes(4).toString("hex")}`);
  fs.mkdirSync(staging, { mode: 0o700 });
  try {
    fs.copyFileSync(path.join(sourceFolder, "device-bridge-package.json"), path.join(staging, "package.json"));
    fs.copyFileSync(path.join(sourceFolder, "device-bridge-lock.json"), path.join(staging, "package-lock.json"));
    const result = await runProgram(
      npm, ["ci", "--ignore-scripts", "--prefix", staging, "--no-audit", "--no-fund"],
      { env: { ...process.env, npm_config_update_notifier: "false" }, timeoutMs, limit: 8_000_000 });
    if (result.error || result.status !== 0) {
      const detail = result.stderr.trim() || (result.error && result.error.message) || `${result.status ?? result.signal}`;
      throw new Error(`Device tool installation failed: ${detail}`);
    }
    if (!fs.existsSync(path.join(staging, HUB_ENTRY)) || !fs.existsSync(path.join(staging, AUTOMATION_ENTRY))) {
      throw new Error("Device tool installation is incomplete.");
    }
    writePrivateFile(path.join(staging, ".install-complete"), `${TOOL_VERSION}\n`);
    if (fs.existsSync(folder)) {
      if (toolsComplete(folder)) return folder;
      fs.rmSync(folder, { recursive: true, force: true });
    }
    try {
      fs.renameSync(staging, folder);
    } catch (error) {
      if (!toolsComplete(folder)) throw error;
    }
    return folder;
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Environment of the tools

function firstExisting(candidates, test) {
  for (const candidate of candidates) {
    if (candidate && test(candidate)) return candidate;
  }
  return null;
}

function isFolder(file) {
  try {
    return fs.statSync(file).isDirectory();
  } catch {
    return false;
  }
}

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

export function androidSdk(env = process.env, platform = process.platform) {
  const home = env.HOME || os.homedir();
  const candidates = [env.ANDROID_HOME, env.ANDROID_SDK_ROOT];
  if (platform === "darwin") {
    candidates.push(path.join(home, "Library", "Android", "sdk"), path.join(home, "Android", "Sdk"));
  } else {
    candidates.push(path.join(home, "Android", "Sdk"), path.join(home, ".android", "sdk"));
  }
  return firstExisting(candidates, (sdk) => isFolder(path.join(sdk, "platform-tools")));
}

export function deviceEnvironment(env = process.env, platform = process.platform) {
  const result = { ...env, AGENT_DEVICE_NO_UPDATE_NOTIFIER: "1" };
  const front = [];
  const sdk = androidSdk(env, platform);
  if (sdk) {
    result.ANDROID_HOME = sdk;
    result.ANDROID_SDK_ROOT = sdk;
    front.push(path.join(sdk, "platform-tools"), path.join(sdk, "emulator"), path.join(sdk, "cmdline-tools", "latest", "bin"));
  }
  if (platform === "darwin" && !env.JAVA_HOME) {
    result.JAVA_HOME = firstExisting([
      "/opt/homebrew/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home",
      "/usr/local/opt/openjdk@17/libexec/openjdk.jdk/Contents/Home",
    ], (home) => isFile(path.join(home, "bin", "java"))) || "";
  }
  if (result.JAVA_HOME) front.push(path.join(result.JAVA_HOME, "bin"));
  if (front.length) result.PATH = [...front, env.PATH || ""].join(":");
  return result;
}

// ---------------------------------------------------------------------------
// The hub

export function reservePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function startHub(toolsFolder, port, statePidFile, env = deviceEnvironment()) {
  const child = spawn(process.execPath,
    [path.join(toolsFolder, HUB_ENTRY), "--host", "127.0.0.1", "--port", String(port), "--hide-boot-device"],
    { stdio: ["ignore", "ignore", "pipe"], env, detached: true });
  const hub = { child, port, stderr: "", exitStatus: null };
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    hub.stderr = (hub.stderr + chunk).slice(-4000);
  });
  child.on("exit", (status, signal) => {
    hub.exitStatus = status ?? signal;
  });
  child.on("error", (error) => {
    hub.exitStatus = error.message;
  });
  if (child.pid) writePrivateFile(statePidFile, `${child.pid}\n`);
  return hub;
}

export async function waitForHub(hub, { rounds = 150 } = {}) {
  for (let round = 0; round < rounds; round++) {
    if (hub.exitStatus !== null) throw new Error(`Device hub exited with status ${hub.exitStatus}.`);
    try {
      const response = await fetch(`http://127.0.0.1:${hub.port}/readyz`, { signal: AbortSignal.timeout(750) });
      await response.arrayBuffer().catch(() => {});
      if (response.ok) return;
    } catch {}
    if (hub.exitStatus !== null) throw new Error(`Device hub exited with status ${hub.exitStatus}.`);
    await sleep(100);
  }
  throw new Error("Device hub did not become ready.");
}

export async function hubJSON(hubPort, method, route, body, timeoutMs = 120_000) {
  const init = { method, signal: AbortSignal.timeout(timeoutMs) };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { "content-type": "application/json" };
  }
  const response = await fetch(`http://127.0.0.1:${hubPort}${route}`, init);
  const text = await response.text();
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (error) {
    if (!response.ok) throw new Error(`Device hub returned ${response.status}.`);
    throw error;
  }
  if (!response.ok || (answer && answer.ok === false)) {
    const message = answer && typeof answer.error === "string" && answer.error ? answer.error : `Device hub returned ${response.status}.`;
    throw new Error(message);
  }
  return answer;
}

// ---------------------------------------------------------------------------
// Device listing

export function parseAvailableSimulators(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return [];
  }
  const devices = [];
  const runtimes = data && typeof data.devices === "object" && data.devices ? data.devices : {};
  for (const [runtime, list] of Object.entries(runtimes)) {
    const match = /SimRuntime\.iOS-(\d+(?:-\d+)*)$/.exec(runtime);
    if (!match || !Array.isArray(list)) continue;
    for (const device of list) {
      if (!device || typeof device.udid !== "string" || device.udid.length < 1 || device.udid.length > 256) continue;
      if (typeof device.name !== "string" || device.isAvailable === false) continue;
      devices.push({
        id: device.udid,
        name: device.name.slice(0, 256),
        version: `iOS ${match[1].replaceAll("-", ".")}`,
        platform: "ios",
        booted: device.state === "Booted",
        physical: false,
        supported: typeof device.deviceTypeIdentifier === "string" && device.deviceTypeIdentifier.includes("iPhone"),
      });
    }
  }
  return devices;
}

export async function availableSimulators({ xcrun = "/usr/bin/xcrun", platform = process.platform } = {}) {
  if (platform !== "darwin") return [];
  const result = await runProgram(xcrun, ["simctl", "list", "devices", "available", "-j"], { timeoutMs: 10_000, limit: 16_000_000 });
  if (result.error || result.status !== 0 || result.overflow) return [];
  return parseAvailableSimulators(result.stdout);
}

export function mergeAvailableSimulators(listing, simulators) {
  const list = Array.isArray(listing.simulators) ? listing.simulators : [];
  const known = new Set(list.map((device) => String(device && device.id).toLowerCase()));
  for (const simulator of simulators) {
    if (!known.has(simulator.id.toLowerCase())) {
      list.push(simulator);
      known.add(simulator.id.toLowerCase());
    }
  }
  listing.simulators = list;
  return listing;
}

export async function availableAndroidAVDs({ env = process.env, platform = process.platform } = {}) {
  const sdk = androidSdk(env, platform);
  if (!sdk) return [];
  const emulator = path.join(sdk, "emulator", "emulator");
  if (!isFile(emulator)) return [];
  const result = await runProgram(emulator, ["-list-avds"], { timeoutMs: 5000, limit: 1_000_000, env: deviceEnvironment(env, platform) });
  if (result.error || result.status !== 0 || result.overflow) return [];
  return result.stdout.split("\n").map((line) => line.trim()).filter(Boolean);
}

export function mergeAvailableAVDs(listing, names) {
  const list = Array.isArray(listing.emulators) ? listing.emulators : [];
  const known = new Set(list.map((device) => device && device.name));
  for (const name of names) {
    if (name.length > 256 || known.has(name)) continue;
    list.push({ id: name, name, version: "Android", platform: "android", booted: false });
    known.add(name);
  }
  listing.emulators = list;
  return listing;
}

export async function deviceListing(ctx) {
  const [listing, simulators] = await Promise.all([
    hubJSON(ctx.hubPort, "GET", "/api/devices"),
    availableSimulators(ctx),
  ]);
  const merged = mergeAvailableSimulators(listing && typeof listing === "object" ? listing : {}, simulators);
  return mergeAvailableAVDs(merged, await availableAndroidAVDs(ctx));
}

// ---------------------------------------------------------------------------
// Automation commands

export function validateAgentCommand(argv) {
  if (!Array.isArray(argv) || argv.length < 1 || argv.length > 40) return false;
  if (!argv.every((word) => typeof word === "string")) return false;
  if (!AUTOMATION_COMMANDS.has(argv[0])) return false;
  return argv.every((word) => word.length <= 4096 && !word.includes("\0") && word !== "--" &&
    !TARGET_FLAGS.some((flag) => word === flag || word.startsWith(`${flag}=`)));
}

function isAbsoluteFolder(folder) {
  return typeof folder === "string" && path.isAbsolute(folder) && isFolder(folder);
}

// Runs the automation program for a target (platform, id, session) or, with
// no target, as it stands.
export async function runAgentDevice(ctx, target, argv, cwd) {
  const args = [ctx.agentCli, ...argv];
  if (target && argv[0] !== "help") {
    args.push("--platform", target.platform, target.platform === "ios" ? "--udid" : "--serial", target.id,
      "--session", target.session);
  }
  const long = argv[0] === "open" || argv[0] === "install";
  const result = await runProgram(ctx.node || process.execPath, args, {
    cwd: isAbsoluteFolder(cwd) ? cwd : undefined,
    env: deviceEnvironment(ctx.env || process.env, ctx.platform || process.platform),
    timeoutMs: ctx.commandTimeoutMs ?? (long ? 600_000 : 150_000),
    combinedLimit: 8_000_000,
  });
  if (result.error) throw result.error;
  if (result.timedOut) throw new Error("Device command timed out.");
  if (result.overflow) throw new Error("Device command output exceeded 8 MB.");
  if (result.status !== 0) {
    throw new Error(result.stderr.trim() || result.stdout.trim() || `Device command exited ${result.status ?? result.signal}.`);
  }
  return { stdout: result.stdout.trimEnd(), stderr: result.stderr.trimEnd(), exitCode: 0 };
}

export async function captureHubScreenshot(ctx, target, file, cwd) {
  const vendor = target.platform === "ios" ? "serve-sim" : "serve-emu";
  const response = await fetch(
    `http://127.0.0.1:${ctx.hubPort}/vendor/${vendor}/api/screenshot?device=${encodeURIComponent(target.id)}`,
    { method: "POST", signal: AbortSignal.timeout(20_000) });
  if (!response.ok) {
    await response.arrayBuffer().catch(() => {});
    throw new Error(`Device screenshot failed with HTTP ${response.status}.`);
  }
  const bytes = Buffer.from(await response.arrayBuffer());
  if (bytes.length > 16_000_000 || bytes.length < PNG_SIGNATURE.length ||
      !bytes.subarray(0, PNG_SIGNATURE.length).equals(PNG_SIGNATURE)) {
    throw new Error("The device hub returned an invalid PNG.");
  }
  const base = isAbsoluteFolder(cwd) ? cwd : process.cwd();
  const written = path.resolve(base, file);
  fs.writeFileSync(written, bytes, { mode: 0o600 });
  return { stdout: written, stderr: "", exitCode: 0 };
}

// ---------------------------------------------------------------------------
// Viewer watch: which devices have a viewer open, for the idle reaper.

const viewers = new Map();

export function viewedDevice(url) {
  const stream = /^\/vendor\/serve-sim\/helper\/([^/]+)\/stream\.(?:avcc|mjpeg)$/.exec(url.pathname);
  let id = null;
  if (stream) {
    try {
      id = decodeURIComponent(stream[1]);
    } catch {
      id = null;
    }
  } else if (["/vendor/serve-sim/helper/ws", "/vendor/serve-sim/appstate", "/vendor/serve-emu/ws"].includes(url.pathname)) {
    id = url.searchParams.get("device");
  }
  return id && id.length <= 256 ? id : null;
}

export function watchViewer(url) {
  const id = viewedDevice(url);
  if (!id) return () => {};
  const entry = viewers.get(id) || { open: 0, closedAt: 0 };
  entry.open += 1;
  viewers.set(id, entry);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    entry.open -= 1;
    entry.closedAt = Date.now();
  };
}

export function viewerOpen(id) {
  const entry = viewers.get(id);
  return !!entry && entry.open > 0;
}

export function lastViewed(id) {
  const entry = viewers.get(id);
  if (!entry) return 0;
  return entry.open > 0 ? Date.now() : entry.closedAt;
}

// ---------------------------------------------------------------------------
// Simulator paste

export async function writeSimulatorClipboard(id, text, { xcrun = "/usr/bin/xcrun" } = {}) {
  const result = await runProgram(xcrun, ["simctl", "pbcopy", id], { input: text, timeoutMs: 10_000, limit: 1_000_000 });
  if (result.timedOut) throw new Error("Simulator clipboard transfer timed out.");
  if (result.error || result.status !== 0) {
    throw new Error(result.stderr.slice(-2000).trim() || "Simulator clipboard transfer failed.");
  }
}

export async function transferViewerClipboard(ctx, body) {
  const valid = body && typeof body.device === "string" && typeof body.text === "string" &&
    body.text.length > 0 && Buffer.byteLength(body.text, "utf8") <= 1_000_000;
  if (!valid) throw new Error("Paste requires a simulator and up to 1 MB of text.");
  const listing = await hubJSON(ctx.hubPort, "GET", "/api/devices");
  const simulators = listing && Array.isArray(listing.simulators) ? listing.simulators : [];
  if (!simulators.some((device) => device && device.id === body.device && device.booted === true)) {
    throw new Error("The simulator is no longer available.");
  }
  await writeSimulatorClipboard(body.device, body.text, ctx);
}

// ---------------------------------------------------------------------------
// Viewer pages (run in the viewer's web view; they refer to nothing outside themselves)

function escapeForScript(text) {
  return text.replace(/</g, "\\u003c").replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029");
}

export function viewerSessionPage(requestURL) {
  const device = requestURL.searchParams.get("device");
  const target = device && device.length <= 256 ? `/?device=${encodeURIComponent(device)}` : "/";
  const script = `
(() => {
  const target = ${escapeForScript(JSON.stringify(target))};
  const status = document.getElementById("status");
  let attempts = 0;
  function retry() {
    attempts += 1;
    if (attempts >= 50) {
      status.textContent = "Could not authenticate the device viewer.";
      return;
    }
    setTimeout(connect, 150);
  }
  async function connect() {
    let response;
    try {
      response = await fetch("/api/devices", { cache: "no-store", credentials: "same-origin" });
    } catch {
      retry();
      return;
    }
    if (!response.ok) {
      retry();
      return;
    }
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    let socket;
    try {
      socket = new WebSocket(scheme + "//" + location.host + "/api/devices/ws");
    } catch {
      retry();
      return;
    }
    let done = false;
    const fail = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { socket.close(); } catch {}
      retry();
    };
    const timer = setTimeout(fail, 1500);
    socket.onmessage = (event) => {
      if (done) return;
      let type;
      try { type = JSON.parse(event.data).type; } catch { return; }
      if (type !== "heartbeat" && type !== "device-list") return;
      done = true;
      clearTimeout(timer);
      socket.close();
      setTimeout(() => location.replace(target), 250);
    };
    socket.onerror = fail;
    socket.onclose = fail;
  }
  connect();
})();`;
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Connecting device viewer</title></head>
<body><p id="status">Connecting device viewer\u2026</p>
<script>${script}</script></body></html>
`;
}

export function findDeviceButton(buttons, device) {
  const fiberOf = (element) => {
    for (const name of Object.keys(element)) {
      if (name.startsWith("__reactFiber$")) return element[name];
    }
    return null;
  };
  const label = `${device.name}, ${device.version}`;
  const byLabel = [];
  for (const button of buttons) {
    let fiber = fiberOf(button);
    for (let depth = 0; fiber && depth < 5; depth++) {
      if (fiber.key !== null && fiber.key !== undefined && fiber.key === device.id) return button;
      fiber = fiber.return;
    }
    const aria = button.getAttribute("aria-label") || "";
    if (aria === label || aria.startsWith(`${label}, `)) byLabel.push(button);
  }
  return byLabel.length === 1 ? byLabel[0] : null;
}

function preferredDeviceMain(findButton) {
  const storageKey = "quillmoret.preferredDevice";
  const reloadKey = "quillmoret.viewer.startupReloads";
  const root = () => document.getElementById("root");
  const ready = () => {
    const first = root() && root().firstElementChild;
    return !!first && !first.hasAttribute("inert");
  };

  const started = Date.now();
  const recovery = setInterval(() => {
    if (ready()) {
      sessionStorage.removeItem(reloadKey);
      clearInterval(recovery);
      return;
    }
    const elapsed = Date.now() - started;
    if (elapsed >= 3000) {
      clearInterval(recovery);
      const reloads = Number(sessionStorage.getItem(reloadKey) || "0");
      if (reloads < 2) {
        sessionStorage.setItem(reloadKey, String(reloads + 1));
        location.reload();
      }
    }
  }, 200);
  setTimeout(() => clearInterval(recovery), 12000);

  const requested = new URLSearchParams(location.search).get("device");
  if (requested && requested.length <= 256) sessionStorage.setItem(storageKey, requested);
  const wanted = sessionStorage.getItem(storageKey);
  if (!wanted) return;

  function select(device) {
    let tries = 0;
    let openedSidebar = false;
    const timer = setInterval(() => {
      tries += 1;
      if (tries > 100) {
        clearInterval(timer);
        return;
      }
      if (!ready()) return;
      const buttons = Array.from(document.querySelectorAll("button[aria-label]"));
      const button = findButton(buttons, device);
      if (button) {
        clearInterval(timer);
        if (button.getAttribute("aria-pressed") !== "true") button.click();
        if (openedSidebar) {
          setTimeout(() => {
            const toggle = Array.from(document.querySelectorAll("button[aria-label]"))
              .find((candidate) => candidate.getAttribute("aria-label") === "Toggle sidebar");
            if (toggle) toggle.click();
          }, 100);
        }
        return;
      }
      if (!openedSidebar && !buttons.some((candidate) => candidate.hasAttribute("aria-pressed"))) {
        const toggle = buttons.find((candidate) => candidate.getAttribute("aria-label") === "Toggle sidebar");
        if (toggle) {
          toggle.click();
          openedSidebar = true;
        }
      }
    }, 150);
  }

  let listings = 0;
  async function locate() {
    listings += 1;
    try {
      const response = await fetch("/api/devices", { cache: "no-store", credentials: "same-origin" });
      if (response.ok) {
        const listing = await response.json();
        const all = [].concat(listing.simulators || [], listing.emulators || []);
        const device = all.find((candidate) => candidate && candidate.id === wanted);
        if (device) {
          select(device);
          return;
        }
      }
    } catch {}
    if (listings < 20) setTimeout(locate, 750);
  }
  locate();
}

export const preferredDeviceScript =
  `<script>(${preferredDeviceMain.toString()})(${findDeviceButton.toString()});</script>`;

export function injectViewerScripts(html) {
  const at = html.indexOf("</head>");
  if (at < 0) return html;
  return html.slice(0, at) + deviceViewerClipboardScript + preferredDeviceScript + html.slice(at);
}

// ---------------------------------------------------------------------------
// Managed sessions: open, command and close for the daemon, and the reaper
// that releases idle sessions and shuts down devices nobody holds.

// Lifecycle work on one device (open, release, shutdown) runs one task at a
// time, each after the previous one settled; other devices go on in parallel.
export function deviceQueue(ctx, key, task) {
  if (!ctx.queues) ctx.queues = new Map();
  const previous = ctx.queues.get(key) || Promise.resolve();
  const run = previous.then(() => task());
  const tail = run.catch(() => {});
  ctx.queues.set(key, tail);
  tail.then(() => {
    if (ctx.queues.get(key) === tail) ctx.queues.delete(key);
  });
  return run;
}

function requestObject(body) {
  return body && typeof body === "object" && !Array.isArray(body) ? body : {};
}

function findListed(listing, platform, id) {
  const all = [].concat(
    Array.isArray(listing.simulators) ? listing.simulators : [],
    Array.isArray(listing.emulators) ? listing.emulators : []);
  return all.find((device) => device && device.platform === platform && device.id === id) || null;
}

function bootedId(answer, listedId) {
  for (const key of ["serial", "id"]) {
    if (answer && typeof answer[key] === "string" && answer[key]) return answer[key];
  }
  return listedId;
}

export async function openManaged(ctx, body) {
  const request = requestObject(body);
  const { platform, id } = request;
  if (!validDevice(platform, id)) throw new Error("A platform and device id are required.");
  const owner = ownerFor(request.owner);
  const scope = scopeFor(request.scope);
  return deviceQueue(ctx, deviceKey(platform, id), async () => {
    const device = findListed(await deviceListing(ctx), platform, id);
    if (!device) throw new Error("Device was not found on this host.");
    let deviceId = id;
    if (device.booted !== true) {
      const answer = await hubJSON(ctx.hubPort, "POST", "/api/devices/boot", { platform, id, name: device.name });
      deviceId = bootedId(answer, id);
      ctx.leases.recordBoot(platform, deviceId, device.name);
    }
    if (platform === "ios") {
      // A first boot of a simulator can take up to three minutes.
      await hubJSON(ctx.hubPort, "POST", "/vendor/serve-sim/grid/api/start", { udid: deviceId }, 200_000);
    }
    const session = ctx.leases.open(owner, scope, platform, deviceId);
    return { platform, id: deviceId, name: device.name, version: device.version, session: session.name };
  });
}

export async function commandManaged(ctx, body) {
  const { argv, cwd, owner: asked } = requestObject(body);
  const owner = ownerFor(asked);
  const session = ctx.leases.selected(owner);
  if (!session) {
    throw new Error(ctx.leases.notice(owner) ||
      "Open a device with dev device open from this terminal or Chat before controlling it.");
  }
  if (!validateAgentCommand(argv)) throw new Error("Unsupported device command or target override.");
  const target = { platform: session.platform, id: session.id, session: session.name };
  ctx.leases.touch(session.name);
  ctx.leases.begin(session.name);
  let result;
  try {
    const hubScreenshot = argv.length === 2 && argv[0] === "screenshot" && !argv[1].startsWith("-");
    result = hubScreenshot
      ? await captureHubScreenshot(ctx, target, argv[1], cwd)
      : await runAgentDevice(ctx, target, argv, cwd);
  } finally {
    ctx.leases.end(session.name);
    ctx.leases.touch(session.name);
  }
  return { stdout: result.stdout, stderr: result.stderr, exitCode: result.exitCode, platform: target.platform, deviceId: target.id };
}

export async function closeManaged(ctx, body) {
  const owner = ownerFor(requestObject(body).owner);
  const selection = ctx.leases.selected(owner);
  const releases = ctx.leases.held(owner).map((name) => {
    const session = ctx.leases.sessions.get(name);
    return deviceQueue(ctx, deviceKey(session.platform, session.id), () => releaseSession(ctx, name, owner));
  });
  const shutdown = (await Promise.all(releases)).some(Boolean);
  ctx.leases.notices.delete(owner);
  return {
    closed: !!selection,
    platform: selection ? selection.platform : null,
    deviceId: selection ? selection.id : null,
    shutdown,
  };
}

function minutesText(ms) {
  return String(Number((ms / 60_000).toFixed(2)));
}

// Runs in the session's device queue. `closer` is the owner that closed it,
// or null for an idle release, which a command since then cancels.
export async function releaseSession(ctx, name, closer) {
  const session = ctx.leases.sessions.get(name);
  if (!session) return false;
  const lastUsedAt = session.lastUsedAt;
  await endAutomationSession(ctx, session);
  const current = ctx.leases.sessions.get(name);
  if (!current) return false;
  if (!closer && current.lastUsedAt !== lastUsedAt) return false;
  const { owners, device } = ctx.leases.release(name);
  const shutdown = device ? await shutdownDevice(ctx, device) : false;
  const reason = closer
    ? "was closed from another terminal or Chat in this worktree"
    : `ended after ${minutesText(ctx.leases.idleMs)} minutes without use`;
  const message = `This device session ${reason}${shutdown ? ", and the device it booted was shut down" : ""}. ` +
    `Run dev device open platform=${session.platform} id=${session.id} to continue.`;
  for (const owner of owners) {
    if (owner !== closer) ctx.leases.notify(owner, message);
  }
  log(`released device session ${name} on ${session.platform} ${session.id} (${closer ? "closed" : "idle"})`);
  return shutdown;
}

// The automation daemon's record names a live process.
export function automationDaemonRunning(env = process.env) {
  const dir = env.AGENT_DEVICE_STATE_DIR || path.join(env.HOME || os.homedir(), ".agent-device");
  try {
    const pid = JSON.parse(fs.readFileSync(path.join(dir, "daemon.json"), "utf8")).pid;
    return Number.isInteger(pid) && pid > 1 && processExists(pid);
  } catch {
    return false;
  }
}

// True when the session is gone from the automation program; the app keeps
// running on the device.
export async function endAutomationSession(ctx, session) {
  if (!automationDaemonRunning(ctx.env || process.env)) return true;
  try {
    await runAgentDevice(ctx, { platform: session.platform, id: session.id, session: session.name }, ["close"]);
    return true;
  } catch (error) {
    const message = String(error && error.message ? error.message : error);
    if (message.includes("SESSION_NOT_FOUND")) return true;
    log(`could not end device session ${session.name}: ${message.split("\n").slice(0, 3).join(" ")}`);
    return false;
  }
}

// Shuts down a device the bridge booted; the boot record goes in any case.
export async function shutdownDevice(ctx, device) {
  try {
    const listing = await hubJSON(ctx.hubPort, "GET", "/api/devices");
    const listed = findListed(listing && typeof listing === "object" ? listing : {}, device.platform, device.id);
    if (listed && listed.booted === false) return true;
    await hubJSON(ctx.hubPort, "POST", "/api/devices/shutdown", { platform: device.platform, id: device.id });
    log(`shut down ${device.platform} device ${device.id} that the bridge booted`);
    return true;
  } catch (error) {
    log(`could not shut down ${device.platform} device ${device.id}: ${error.message}`);
    return false;
  } finally {
    ctx.leases.forget(device);
  }
}

// The bridge's sessions as the automation program lists them; none while
// its daemon is not running or when the listing fails.
async function listAutomationSessions(ctx) {
  if (!automationDaemonRunning(ctx.env || process.env)) return [];
  try {
    const { stdout } = await runAgentDevice(ctx, null, ["session", "list", "--json"]);
    return ctx.leases.bridgeSessions(stdout);
  } catch {
    return [];
  }
}

// One reaper pass; a pass that finds another running does nothing.
export async function reap(ctx) {
  if (ctx.reaping) return;
  ctx.reaping = true;
  try {
    const leases = ctx.leases;
    const listed = await listAutomationSessions(ctx);
    const byName = new Map(listed.map((session) => [session.name, session]));
    const activity = (session) => {
      if (leases.isRunning(session.name)) return leases.now();
      const automation = byName.has(session.name) ? leases.automationActivity(byName.get(session.name)) : 0;
      return Math.max(automation, lastViewed(session.id));
    };
    await Promise.all(leases.idle(activity).map((name) => {
      const session = leases.sessions.get(name);
      return deviceQueue(ctx, deviceKey(session.platform, session.id), () => releaseSession(ctx, name, null));
    }));
    const cutoff = leases.now() - leases.idleMs;
    const abandoned = listed.filter((session) => !leases.sessions.has(session.name) &&
      leases.automationActivity(session) < cutoff && lastViewed(session.id) < cutoff);
    await Promise.all(abandoned.map((session) => deviceQueue(ctx, deviceKey(session.platform, session.id), async () => {
      // An open may have taken the name meanwhile.
      if (leases.sessions.has(session.name)) return;
      if (await endAutomationSession(ctx, session)) {
        log(`ended abandoned device session ${session.name} on ${session.platform} ${session.id}`);
      }
    })));
    const unheld = leases.unheld().filter((boot) => !viewerOpen(boot.id));
    await Promise.all(unheld.map((boot) => deviceQueue(ctx, deviceKey(boot.platform, boot.id), async () => {
      const key = deviceKey(boot.platform, boot.id);
      if (!leases.unheld().some((candidate) => deviceKey(candidate.platform, candidate.id) === key)) return;
      await shutdownDevice(ctx, boot);
    })));
  } catch (error) {
    log(`device session cleanup failed: ${error.message}`);
  } finally {
    ctx.reaping = false;
  }
}

// Gives the timers, for the bridge's stop to clear.
export function startReaper(ctx) {
  const { first, period } = reaperTimes(ctx.leases.idleMs);
  const timers = [];
  timers.push(setTimeout(() => {
    reap(ctx);
    timers.push(setInterval(() => reap(ctx), period));
  }, first));
  return timers;
}

const MANAGED_ROUTES = {
  "POST /managed/open": { limit: OPEN_BODY_LIMIT, run: openManaged },
  "POST /managed/command": { limit: COMMAND_BODY_LIMIT, run: commandManaged },
  "POST /managed/close": { limit: CLOSE_BODY_LIMIT, run: closeManaged },
};

// ---------------------------------------------------------------------------
// The server

function sameSecret(given, expected) {
  const a = Buffer.from(String(given));
  const b = Buffer.from(expected);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

export function cookieNameOf(token) {
  return `quillmoret_device_${token.slice(0, 12)}`;
}

export function authentication(headers, token) {
  const bearer = typeof headers.authorization === "string" && sameSecret(headers.authorization, `Bearer ${token}`);
  const expected = `${cookieNameOf(token)}=${token}`;
  let cookie = false;
  if (typeof headers.cookie === "string") {
    for (const pair of headers.cookie.split("; ")) {
      if (sameSecret(pair, expected)) cookie = true;
    }
  }
  return { bearer, cookie, any: bearer || cookie };
}

function parseRequestURL(raw) {
  try {
    return new URL(raw, "http://127.0.0.1");
  } catch {
    return null;
  }
}

function sendJSON(res, status, value, extra = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    "content-type": "application/json; charset=utf-8",
    "cache-control": "no-store",
    "content-length": body.length,
    ...extra,
  });
  res.end(body);
}

class BodyTooLarge extends Error {
  constructor() {
    super("Request body is too large.");
  }
}

// Reads a request body of at most `limit` bytes. A body announced or found
// to be longer is refused before the rest is read.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const announced = Number(req.headers["content-length"]);
    if (Number.isFinite(announced) && announced > limit) {
      reject(new BodyTooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    let failed = false;
    const onData = (chunk) => {
      size += chunk.length;
      if (size > limit) {
        failed = true;
        req.off("data", onData);
        req.pause();
        reject(new BodyTooLarge());
        return;
      }
      chunks.push(chunk);
    };
    req.on("data", onData);
    req.on("end", () => { if (!failed) resolve(Buffer.concat(chunks)); });
    req.on("error", (error) => { if (!failed) reject(error); });
  });
}

async function readJSON(req, limit) {
  const body = await readBody(req, limit);
  try {
    return JSON.parse(body.toString("utf8"));
  } catch {
    throw new Error("Request body must be JSON.");
  }
}

function answerFailure(req, res, status, error) {
  if (error instanceof BodyTooLarge) {
    sendJSON(res, 400, { error: error.message }, { connection: "close" });
    res.once("finish", () => req.destroy());
    return;
  }
  sendJSON(res, status, { error: error && error.message ? error.message : String(error) });
}

function forwardedHeaders(headers, hubHost) {
  const result = {};
  for (const [name, value] of Object.entries(headers)) {
    if (!NEVER_FORWARDED.has(name)) result[name] = value;
  }
  result.host = hubHost;
  if (headers.origin !== undefined) result.origin = `http://${hubHost}`;
  return result;
}

export function proxyHTTP(ctx, req, res, url) {
  const release = watchViewer(url);
  res.once("close", release);
  const hubHost = `127.0.0.1:${ctx.hubPort}`;
  const upstream = http.request({
    host: "127.0.0.1",
    port: ctx.hubPort,
    method: req.method,
    path: url.pathname + url.search,
    headers: forwardedHeaders(req.headers, hubHost),
    highWaterMark: STREAM_BUFFER,
  });
  const fail = () => {
    if (!res.headersSent) sendJSON(res, 502, { error: "Device hub is unavailable." });
    else res.destroy();
  };
  upstream.on("error", fail);
  res.once("close", () => { if (!res.writableFinished) upstream.destroy(); });
  upstream.on("response", (answer) => {
    const headers = { ...answer.headers };
    delete headers.connection;
    delete headers["transfer-encoding"];
    delete headers["content-encoding"];
    headers["cache-control"] = "no-store, no-transform";
    const status = answer.statusCode || 502;
    const html = req.method === "GET" && url.pathname === "/" && /text\/html/i.test(String(answer.headers["content-type"] || ""));
    answer.on("error", () => res.destroy());
    if (!html) {
      res.writeHead(status, headers);
      answer.pipe(res);
      return;
    }
    const chunks = [];
    let size = 0;
    answer.on("data", (chunk) => {
      size += chunk.length;
      if (size > PAGE_LIMIT) {
        answer.destroy();
        upstream.destroy();
        res.destroy();
        return;
      }
      chunks.push(chunk);
    });
    answer.on("end", () => {
      if (size > PAGE_LIMIT) return;
      const page = Buffer.from(injectViewerScripts(Buffer.concat(chunks).toString("utf8")));
      headers["content-length"] = page.length;
      res.writeHead(status, headers);
      res.end(page);
    });
  });
  req.pipe(upstream);
}

const FORBIDDEN_UPGRADE = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

export function proxySocket(ctx, req, socket, head, url) {
  const release = watchViewer(url);
  const hub = net.connect(ctx.hubPort, "127.0.0.1");
  const hubHost = `127.0.0.1:${ctx.hubPort}`;
  const lines = [
    `GET ${url.pathname}${url.search} HTTP/1.1`,
    `Host: ${hubHost}`,
    `Origin: http://${hubHost}`,
    "Connection: Upgrade",
    "Upgrade: websocket",
  ];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    if (!NEVER_FORWARDED.has(req.rawHeaders[i].toLowerCase())) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
  }
  hub.write(`${lines.join("\r\n")}\r\n\r\n`);
  if (head && head.length) hub.write(head);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    release();
    hub.destroy();
    socket.destroy();
  };
  hub.on("error", close);
  socket.on("error", close);
  hub.on("close", close);
  socket.on("close", close);
  hub.pipe(socket);
  socket.pipe(hub);
}

function refuseUpgrade(socket) {
  socket.on("error", () => {});
  socket.end(FORBIDDEN_UPGRADE, () => socket.destroy());
}

async function handleRequest(ctx, req, res) {
  const url = parseRequestURL(req.url);
  if (!url) return sendJSON(res, 400, { error: "Invalid path." });
  const session = /^\/session\/([^/]+)$/.exec(url.pathname);
  if (req.method === "GET" && session && sameSecret(session[1], ctx.token)) {
    const page = Buffer.from(viewerSessionPage(url));
    res.writeHead(200, {
      "set-cookie": `${cookieNameOf(ctx.token)}=${ctx.token}; HttpOnly; SameSite=Strict; Path=/`,
      "content-type": "text/html; charset=utf-8",
      "cache-control": "no-store",
      "content-length": page.length,
    });
    return res.end(page);
  }
  const auth = authentication(req.headers, ctx.token);
  if (!auth.any) return sendJSON(res, 401, { error: "Device session required." });
  const route = `${req.method} ${url.pathname}`;
  if (route === "POST /viewer/clipboard") {
    const fromViewer = req.headers.origin === `http://${req.headers.host}` && req.headers["content-type"] === "application/json";
    if (!fromViewer) return sendJSON(res, 403, { error: "Paste must come from the device viewer." });
    try {
      await transferViewerClipboard(ctx, await readJSON(req, CLIPBOARD_BODY_LIMIT));
      return sendJSON(res, 200, { ok: true });
    } catch (error) {
      return answerFailure(req, res, 400, error);
    }
  }
  if (auth.bearer && route === "GET /managed/list") {
    try {
      return sendJSON(res, 200, await deviceListing(ctx));
    } catch (error) {
      return answerFailure(req, res, 503, error);
    }
  }
  const managed = MANAGED_ROUTES[route];
  if (auth.bearer && managed) {
    try {
      return sendJSON(res, 200, await managed.run(ctx, await readJSON(req, managed.limit)));
    } catch (error) {
      return answerFailure(req, res, 400, error);
    }
  }
  const allowed = (req.method === "GET" && VIEWER_READS.some((pattern) => pattern.test(url.pathname))) ||
    (req.method === "POST" && VIEWER_WRITES.some((pattern) => pattern.test(url.pathname)));
  if (allowed) return proxyHTTP(ctx, req, res, url);
  return sendJSON(res, 404, { error: "Device route unavailable." });
}

function handleUpgrade(ctx, req, socket, head) {
  const url = parseRequestURL(req.url);
  const accepted = url && authentication(req.headers, ctx.token).any &&
    req.headers.origin === `http://${req.headers.host}` &&
    VIEWER_SOCKETS.some((pattern) => pattern.test(url.pathname));
  if (!accepted) return refuseUpgrade(socket);
  proxySocket(ctx, req, socket, head, url);
}

export function createBridgeServer(ctx) {
  const server = http.createServer({ highWaterMark: STREAM_BUFFER }, (req, res) => {
    handleRequest(ctx, req, res).catch((error) => {
      log(`request failed: ${error.message}`);
      if (!res.headersSent) sendJSON(res, 500, { error: "Device bridge request failed." });
      else res.destroy();
    });
  });
  const sockets = new Set();
  server.on("upgrade", (req, socket, head) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
    handleUpgrade(ctx, req, socket, head);
  });
  server.on("clientError", (error, socket) => {
    if (socket.writable) socket.end("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    else socket.destroy();
  });
  server.destroyUpgraded = () => {
    for (const socket of sockets) socket.destroy();
  };
  return server;
}

// ---------------------------------------------------------------------------
// Start

export function parseArguments(argv) {
  if (argv[0] !== "serve" || argv[1] !== "--state" || !argv[2] || (argv.length - 3) % 2 !== 0) return null;
  const options = { state: argv[2], readyFile: null, parentPid: 0 };
  for (let i = 3; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === "--ready-file" && value) options.readyFile = value;
    else if (name === "--parent-pid" && /^\d+$/.test(value)) options.parentPid = Number(value);
    else return null;
  }
  return options;
}

function writeReadyFile(file, line) {
  makeFolder(path.dirname(file));
  const temporary = `${file}.${process.pid}.tmp`;
  fs.rmSync(temporary, { force: true });
  fs.writeFileSync(temporary, line, { mode: 0o600, flag: "wx" });
  fs.renameSync(temporary, file);
}

// Runs the bridge. `options` carries what tests replace: `xcrun`, `npm`,
// `ps` and `platform`.
export async function main(argv, options = {}) {
  const args = parseArguments(argv);
  if (!args) {
    process.stderr.write(`${USAGE}\n`);
    process.exit(1);
  }
  let hub = null;
  const state = path.resolve(args.state);
  const pidFile = path.join(state, "hub.pid");
  try {
    preparePrivateFolder(state);
    const tools = await ensureTools(state, { npm: options.npm });
    if (await stopLeftoverHub(pidFile, tools, { ps: options.ps })) {
      process.stderr.write("Stopped a device hub that an earlier bridge left running.\n");
    }
    const port = await reservePort();
    hub = startHub(tools, port, pidFile);
    try {
      await waitForHub(hub);
    } catch (error) {
      await stopProcessGroup(hub.child);
      fs.rmSync(pidFile, { force: true });
      throw new Error(`${error.message} ${hub.stderr}`.trim());
    }
    const ctx = {
      token: crypto.randomBytes(32).toString("hex"),
      hubPort: port,
      agentCli: path.join(tools, AUTOMATION_ENTRY),
      node: process.execPath,
      xcrun: options.xcrun || "/usr/bin/xcrun",
      platform: options.platform || process.platform,
      env: process.env,
      leases: new DeviceLeases({ file: path.join(state, "device-leases.json"), idleMs: idleMilliseconds() }).load(),
      queues: new Map(),
    };
    const timers = startReaper(ctx);
    const server = createBridgeServer(ctx);
    let stopping = false;
    const stop = async (status) => {
      if (stopping) return;
      stopping = true;
      for (const timer of timers) clearTimeout(timer);
      server.close();
      server.closeAllConnections();
      server.destroyUpgraded();
      await stopProcessGroup(hub.child);
      fs.rmSync(pidFile, { force: true });
      process.exit(status);
    };
    for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => stop(0));
    hub.child.on("exit", (status, signal) => {
      if (!stopping) log(`device hub exited with status ${status ?? signal}`);
      stop(1);
    });
    if (args.parentPid > 1) {
      const watchdog = setInterval(() => {
        if (!processExists(args.parentPid)) stop(0);
      }, 5000);
      watchdog.unref();
      timers.push(watchdog);
    }
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(0, "127.0.0.1", resolve);
    });
    const line = `${JSON.stringify({ ready: true, port: server.address().port, token: ctx.token, agentCli: ctx.agentCli, node: ctx.node })}\n`;
    if (args.readyFile) writeReadyFile(path.resolve(args.readyFile), line);
    process.stdout.write(line);
  } catch (error) {
    if (hub) {
      await stopProcessGroup(hub.child);
      fs.rmSync(pidFile, { force: true });
    }
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
}

function runAsProgram() {
  try {
    return !!process.argv[1] && fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (runAsProgram()) main(process.argv.slice(2));

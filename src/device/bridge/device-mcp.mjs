// The device MCP server that `dev device mcp` runs for agents: JSON-RPC 2.0,
// one message per line on standard input and output. It offers the device
// lifecycle and a screenshot; taps, typing and swipes stay with the
// automation words of `dev device`. Every tool runs `dev device …` as a
// child (no shell; arguments as an array) and answers with its output.

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const PROTOCOL_VERSION = "2025-11-25";
export const SERVER_INFO = { name: "quillmoret-device", version: "0.1.0" };
export const LINE_LIMIT = 1_000_000;
export const STDOUT_LIMIT = 8_000_000;
export const STDERR_KEPT = 16_000;
// A first open or list installs the pinned device tools.
export const LONG_LIMIT_MS = 650_000;
export const SHORT_LIMIT_MS = 180_000;

const noInput = { type: "object", properties: {}, additionalProperties: false };

export const toolDefinitions = [
  {
    name: "device_list",
    description: "List iOS Simulators and Android Emulators on this agent's execution host.",
    inputSchema: noInput,
    annotations: { readOnlyHint: true, destructiveHint: false },
  },
  {
    name: "device_open",
    description:
      "Boot or attach to a device, open its live viewer beside the agent, and select it for device-use commands. " +
      "Call device_close when you are done with it.",
    inputSchema: {
      type: "object",
      properties: {
        platform: { type: "string", enum: ["ios", "android"] },
        id: { type: "string" },
      },
      required: ["platform", "id"],
      additionalProperties: false,
    },
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true },
  },
  {
    name: "device_screenshot",
    description:
      "Return a PNG of the device selected by this agent. Use the device-use skill for taps, typing, and swipes.",
    inputSchema: noInput,
    annotations: { readOnlyHint: true, destructiveHint: false },
  },
  {
    name: "device_close",
    description:
      "End this agent's device session and remove its viewer. A simulator or emulator that device_open booted is " +
      "shut down once no other agent holds it; one that was already running keeps running.",
    inputSchema: noInput,
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true },
  },
];

// `dev device <args>`: the trimmed standard output, or a failure with the
// trimmed standard error, the trimmed standard output or the status. At its
// time limit, or once its output passes the cap, the child gets SIGTERM and
// the run fails at once.
export function runDev(args, { env = process.env, limitMs } = {}) {
  const script = env.QUILLMORET_DEVICE_DEV_SCRIPT;
  const [program, argv] = script
    ? ["bash", [script, "device", ...args]]
    : [env.QUILLMORET_DEVICE_DEV_COMMAND || "dev", ["device", ...args]];
  limitMs ??= args[0] === "open" || args[0] === "list" ? LONG_LIMIT_MS : SHORT_LIMIT_MS;
  return new Promise((resolve, reject) => {
    let settled = false;
    let stdout = "";
    let stderr = "";
    const child = spawn(program, argv, { env, stdio: ["ignore", "pipe", "pipe"], shell: false });
    const stop = (message) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill("SIGTERM");
      reject(new Error(message));
    };
    const timer = setTimeout(() => stop("Device command timed out."), limitMs);
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", (piece) => {
      if (settled) return;
      stdout += piece;
      if (stdout.length > STDOUT_LIMIT) stop("Device command output exceeded 8 MB.");
    });
    child.stderr.on("data", (piece) => {
      stderr = (stderr + piece).slice(-STDERR_KEPT);
    });
    child.on("error", (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error(`Could not run dev: ${error.message}`));
    });
    child.on("close", (code, signal) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (code === 0) {
        resolve(stdout.trim());
      } else {
        reject(new Error(stderr.trim() || stdout.trim() || `dev exited ${code ?? signal}`));
      }
    });
  });
}

const text = (value) => ({ content: [{ type: "text", text: value }] });

async function screenshot(run) {
  const folder = await fs.promises.mkdtemp(path.join(os.tmpdir(), "quillmoret-device-mcp-"));
  try {
    const file = path.join(folder, "screenshot.png");
    await run(["screenshot", file]);
    const data = await fs.promises.readFile(file);
    return { content: [{ type: "image", data: data.toString("base64"), mimeType: "image/png" }] };
  } finally {
    await fs.promises.rm(folder, { recursive: true, force: true });
  }
}

// One tool's result; a failure is thrown as an Error whose message the
// caller reports as the tool's error text.
export async function callTool(name, args, run = runDev) {
  if (args === null || typeof args !== "object" || Array.isArray(args)) {
    throw new Error("Tool arguments must be an object.");
  }
  switch (name) {
    case "device_list":
      return text(await run(["list"]));
    case "device_open": {
      const { platform, id } = args;
      if ((platform !== "ios" && platform !== "android") || typeof id !== "string" || id.length === 0 ||
          id.length > 256) {
        throw new Error("A valid platform and device id are required.");
      }
      return text(await run(["open", `platform=${platform}`, `id=${id}`]));
    }
    case "device_screenshot":
      return screenshot(run);
    case "device_close":
      return text(await run(["close"]));
    default:
      throw new Error(`Unknown device tool: ${name}`);
  }
}

// The answer to one request, or null for a message that gets none.
export async function answer(message, run = runDev) {
  if (message === null || typeof message !== "object" || Array.isArray(message) || !("id" in message)) return null;
  const { id, method } = message;
  const params = message.params ?? {};
  const result = (value) => ({ jsonrpc: "2.0", id, result: value });
  try {
    switch (method) {
      case "initialize":
        return result({ protocolVersion: PROTOCOL_VERSION, capabilities: { tools: {} }, serverInfo: SERVER_INFO });
      case "ping":
        return result({});
      case "tools/list":
        return result({ tools: toolDefinitions });
      case "tools/call":
        try {
          return result(await callTool(params.name, params.arguments === undefined ? {} : params.arguments, run));
        } catch (error) {
          return result({ content: [{ type: "text", text: error.message }], isError: true });
        }
      default:
        return { jsonrpc: "2.0", id, error: { code: -32601, message: "Method not found" } };
    }
  } catch (error) {
    return { jsonrpc: "2.0", id, error: { code: -32603, message: String(error?.message ?? error) } };
  }
}

// Splits `input` into lines and hands each complete line of at most `limit`
// characters to `onLine`; a longer one is dropped as it arrives, never
// gathered whole.
export function readLines(input, onLine, onEnd, limit = LINE_LIMIT) {
  let line = "";
  let dropping = false;
  input.setEncoding("utf8");
  input.on("data", (piece) => {
    let from = 0;
    for (;;) {
      const newline = piece.indexOf("\n", from);
      const part = piece.slice(from, newline < 0 ? piece.length : newline);
      if (!dropping) {
        line += part;
        if (line.length > limit) {
          dropping = true;
          line = "";
        }
      }
      if (newline < 0) return;
      if (!dropping) onLine(line);
      line = "";
      dropping = false;
      from = newline + 1;
    }
  });
  input.on("end", () => {
    if (!dropping && line.length > 0) onLine(line);
    onEnd();
  });
}

export function serve(input = process.stdin, output = process.stdout) {
  // Requests are answered one after another, in the order they arrived.
  let queue = Promise.resolve();
  output.on("error", () => process.exit(0));
  readLines(input, (line) => {
    if (line.trim() === "") return;
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    queue = queue
      .then(async () => {
        const reply = await answer(message);
        if (reply) output.write(JSON.stringify(reply) + "\n");
      })
      .catch((error) => process.stderr.write(`device MCP: ${error?.message ?? error}\n`));
  }, () => {});
}

function runAsProgram() {
  try {
    return !!process.argv[1] && fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (runAsProgram()) serve();

// The device MCP server's pieces on their own: how `dev` is run and its
// outcome read, the tool checks, and the screenshot's private folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { tempFolder } from "./helpers.mjs";
import { answer, callTool, runDev, toolDefinitions } from "../../src/device/bridge/device-mcp.mjs";

// A `dev` stand-in: a bash script whose body sees `device` and the words.
function fakeDev(t, body) {
  const folder = tempFolder(t);
  const program = path.join(folder, "dev");
  fs.writeFileSync(program, `#!/bin/bash\n${body}\n`);
  fs.chmodSync(program, 0o755);
  return { folder, program };
}

const failure = (promise) => promise.then(() => assert.fail("expected a failure"), (error) => error.message);

test("runDev reads the outcome of dev the way the tools report it", async (t) => {
  const cases = [
    { body: 'printf "  listed  \\n\\n"; echo note >&2', result: "listed" },
    { body: 'echo partial; echo "  refused  " >&2; exit 2', error: "refused" },
    { body: 'echo "  only stdout  "; exit 3', error: "only stdout" },
    { body: "exit 4", error: "dev exited 4" },
    { body: "kill -9 $$", error: "dev exited SIGKILL" },
    // Standard input is closed, so a reader ends at once.
    { body: "cat; echo read-done", result: "read-done" },
    // Only the last 16,000 characters of standard error are kept.
    { body: `head -c 20000 /dev/zero | tr '\\0' e >&2; printf TAIL >&2; exit 1`, error: "e".repeat(15_996) + "TAIL" },
  ];
  for (const { body, result, error } of cases) {
    const { program } = fakeDev(t, body);
    const run = runDev(["list"], { env: { PATH: process.env.PATH, QUILLMORET_DEVICE_DEV_COMMAND: program } });
    if (error === undefined) assert.equal(await run, result, body);
    else assert.equal(await failure(run), error, body);
  }
});

test("runDev finds dev by name, or runs the given script with bash, with the words as arguments", async (t) => {
  const record = path.join(tempFolder(t), "args");
  const { folder, program } = fakeDev(t, `printf '%s\\n' "$0" "$@" > ${JSON.stringify(record)}; echo ok`);
  await runDev(["open", "platform=ios", "id=a b;$(x)"], { env: { PATH: `${folder}:${process.env.PATH}` } });
  assert.deepEqual(fs.readFileSync(record, "utf8").split("\n"), [program, "device", "open", "platform=ios", "id=a b;$(x)", ""]);
  await runDev(["close"], { env: { PATH: process.env.PATH, QUILLMORET_DEVICE_DEV_SCRIPT: program, QUILLMORET_DEVICE_DEV_COMMAND: "/nonexistent" } });
  assert.deepEqual(fs.readFileSync(record, "utf8").split("\n"), [program, "device", "close", ""]);
  assert.match(await failure(runDev(["list"], { env: { PATH: "/nonexistent" } })), /^Could not run dev: .*ENOENT/);
});

test("runDev stops dev at its time limit and at the output cap", async (t) => {
  const pidFile = path.join(tempFolder(t), "pid");
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
  const cases = [
    { body: `echo $$ > ${pidFile}; exec sleep 120`, limitMs: 300, error: "Device command timed out." },
    { body: `echo $$ > ${pidFile}; exec yes`, error: "Device command output exceeded 8 MB." },
  ];
  for (const { body, limitMs, error } of cases) {
    const { program } = fakeDev(t, body);
    const env = { PATH: process.env.PATH, QUILLMORET_DEVICE_DEV_COMMAND: program };
    assert.equal(await failure(runDev(["snapshot"], { env, limitMs })), error);
    const pid = Number(fs.readFileSync(pidFile, "utf8"));
    const deadline = Date.now() + 30_000;
    while (alive(pid) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(alive(pid), false, body);
  }
});

test("callTool checks its arguments before running dev", async () => {
  const runs = [];
  const run = async (args) => { runs.push(args); return "done"; };
  for (const args of [[], null, "x", 3]) {
    assert.equal(await failure(callTool("device_list", args, run)), "Tool arguments must be an object.");
  }
  const invalid = [
    {}, { platform: "ios" }, { id: "A" }, { platform: "IOS", id: "A" }, { platform: "tv", id: "A" },
    { platform: "ios", id: "" }, { platform: "ios", id: 5 }, { platform: "android", id: "x".repeat(257) },
  ];
  for (const args of invalid) {
    assert.equal(await failure(callTool("device_open", args, run)), "A valid platform and device id are required.");
  }
  assert.equal(await failure(callTool("device_tap", {}, run)), "Unknown device tool: device_tap");
  assert.deepEqual(runs, []);

  const long = "x".repeat(256);
  assert.deepEqual(await callTool("device_open", { platform: "android", id: long }, run), { content: [{ type: "text", text: "done" }] });
  await callTool("device_list", {}, run);
  await callTool("device_close", {}, run);
  assert.deepEqual(runs, [["open", "platform=android", `id=${long}`], ["list"], ["close"]]);
});

test("a screenshot comes back as an image and its private folder goes in every case", async () => {
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
  const seen = [];
  const writes = (fail) => async (args) => {
    assert.equal(args[0], "screenshot");
    const folder = path.dirname(args[1]);
    seen.push(folder);
    assert.equal(path.basename(args[1]), "screenshot.png");
    assert.ok(path.basename(folder).startsWith("quillmoret-device-mcp-"));
    assert.equal(path.dirname(folder), os.tmpdir());
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    fs.writeFileSync(args[1], png);
    if (fail) throw new Error("No device is selected.");
    return "saved";
  };
  assert.deepEqual(await callTool("device_screenshot", {}, writes(false)),
    { content: [{ type: "image", data: png.toString("base64"), mimeType: "image/png" }] });
  assert.equal(await failure(callTool("device_screenshot", {}, writes(true))), "No device is selected.");
  // dev succeeded without writing the file.
  assert.match(await failure(callTool("device_screenshot", {}, async (args) => { seen.push(path.dirname(args[1])); })), /ENOENT/);
  assert.equal(seen.length, 3);
  for (const folder of seen) assert.equal(fs.existsSync(folder), false, folder);
});

test("answer gives results and errors by method and none to notifications", async () => {
  const run = async () => { throw new Error("The device bridge is not running."); };
  assert.equal(await answer({ jsonrpc: "2.0", method: "tools/list" }, run), null);
  assert.equal(await answer({ jsonrpc: "2.0", method: "nope" }, run), null);
  assert.equal(await answer([{ jsonrpc: "2.0", id: 1, method: "ping" }], run), null);
  assert.deepEqual(await answer({ jsonrpc: "2.0", id: "a", method: "ping" }, run), { jsonrpc: "2.0", id: "a", result: {} });
  assert.deepEqual(await answer({ jsonrpc: "2.0", id: 2, method: "resources/list" }, run),
    { jsonrpc: "2.0", id: 2, error: { code: -32601, message: "Method not found" } });
  // A tool failure is a result, never a JSON-RPC error; arguments default to {}.
  assert.deepEqual(await answer({ jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "device_list" } }, run),
    { jsonrpc: "2.0", id: 3, result: { content: [{ type: "text", text: "The device bridge is not running." }], isError: true } });
  assert.deepEqual((await answer({ jsonrpc: "2.0", id: 4, method: "tools/list" }, run)).result.tools, toolDefinitions);
});

// The bridge's route table, body limits, the viewer proxy and WebSocket
// upgrades, against one bridge over the stand-in hub.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  bearer, cookie, layoutTools, makeState, rawExchange, readLines, request, startBridge,
} from "./helpers.mjs";
import { deviceViewerClipboardScript } from "../../src/device/bridge/device-viewer-clipboard.mjs";
import { preferredDeviceScript } from "../../src/device/bridge/device-bridge.mjs";

const require = createRequire(path.join(process.env.QM_TEST_NODE_MODULES, "noop.js"));
const WebSocket = require("ws");

const NO_DEVICE = "A platform and device id are required.";
const NOT_OPEN = "Open a device with dev device open from this terminal or Chat before controlling it.";
const FORBIDDEN = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
let paths;
let bridge;
let port;
let ready;
const cleanups = [];

before(async () => {
  // node:test hands `before` no test context; collect cleanups by hand.
  const t = { after: (fn) => cleanups.push(fn) };
  paths = makeState(t);
  layoutTools(paths.state);
  fs.writeFileSync(path.join(paths.hubDir, "devices.json"), JSON.stringify({
    simulators: [
      { id: "SIM-1", name: "iPhone 17", version: "iOS 26.1", platform: "ios", booted: true },
      { id: "SIM-2", name: "iPhone 16", version: "iOS 26.1", platform: "ios", booted: false },
      { id: "broken", name: "iPhone 15", version: "iOS 26.1", platform: "ios", booted: true },
    ],
    emulators: [],
  }));
  bridge = await startBridge(t, paths);
  ({ ready } = bridge);
  port = ready.port;
});

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

function hubRequests(pathname) {
  return readLines(path.join(paths.hubDir, "requests.jsonl")).filter((entry) => entry.url.split("?")[0] === pathname);
}

function assertJSONHeaders(answer) {
  assert.equal(answer.headers["content-type"], "application/json; charset=utf-8");
  assert.equal(answer.headers["cache-control"], "no-store");
  assert.equal(Number(answer.headers["content-length"]), answer.body.length);
}

test("the route table answers each row with its status and text", async () => {
  const wrongToken = "0".repeat(64);
  const origin = { origin: `http://127.0.0.1:${port}`, host: `127.0.0.1:${port}`, "content-type": "application/json" };
  const rows = [
    ["GET", "//", bearer(ready), 400, "Invalid path."],
    ["GET", "/managed/list", {}, 401, "Device session required."],
    ["GET", "/managed/list", { authorization: `Bearer ${wrongToken}` }, 401, "Device session required."],
    ["GET", "/managed/list", { authorization: `bearer ${ready.token}` }, 401, "Device session required."],
    ["GET", "/managed/list", { cookie: `quillmoret_device_${ready.token.slice(0, 12)}=${wrongToken}` }, 401, "Device session required."],
    ["GET", "/managed/list", { cookie: `a=1;quillmoret_device_${ready.token.slice(0, 12)}=${ready.token}` }, 401, "Device session required."],
    ["GET", `/session/${wrongToken}`, {}, 401, "Device session required."],
    ["GET", "/managed/list", cookie(ready), 404, "Device route unavailable."],
    ["POST", "/managed/open", cookie(ready), 404, "Device route unavailable."],
    ["GET", "/managed/open", bearer(ready), 404, "Device route unavailable."],
    ["POST", "/managed/open", bearer(ready), 400, NO_DEVICE, "{}"],
    ["POST", "/managed/command", bearer(ready), 400, NOT_OPEN, "{}"],
    ["POST", "/managed/close", bearer(ready), 400, "Request body must be JSON.", "{"],
    ["POST", "/api/devices", bearer(ready), 404, "Device route unavailable."],
    ["GET", "/vendor/serve-sim/helper/a/b/stream.mjpeg", cookie(ready), 404, "Device route unavailable."],
    ["GET", "/elsewhere", bearer(ready), 404, "Device route unavailable."],
    ["POST", "/viewer/clipboard", { ...bearer(ready), "content-type": "application/json" }, 403, "Paste must come from the device viewer."],
    ["POST", "/viewer/clipboard", { ...cookie(ready), ...origin, origin: "http://localhost:1" }, 403, "Paste must come from the device viewer."],
    ["POST", "/viewer/clipboard", { ...cookie(ready), ...origin, "content-type": "application/json; charset=utf-8" }, 403, "Paste must come from the device viewer."],
    ["POST", "/viewer/clipboard", { ...origin }, 401, "Device session required."],
  ];
  for (const [method, target, headers, status, error, body] of rows) {
    const answer = await request(port, { method, path: target, headers, body });
    assert.equal(answer.status, status, `${method} ${target} ${JSON.stringify(headers)}`);
    assert.deepEqual(answer.json, { error }, `${method} ${target}`);
    assertJSONHeaders(answer);
  }
  const listing = await request(port, { path: "/managed/list", headers: bearer(ready) });
  assert.equal(listing.status, 200);
  assertJSONHeaders(listing);
  assert.deepEqual(listing.json.simulators.map((device) => device.id), ["SIM-1", "SIM-2", "broken"]);
  const devicesFile = path.join(paths.hubDir, "devices.json");
  const kept = fs.readFileSync(devicesFile);
  fs.writeFileSync(devicesFile, JSON.stringify({ error: "The hub lost its simulators." }));
  const unavailable = await request(port, { path: "/managed/list", headers: bearer(ready) });
  fs.writeFileSync(devicesFile, kept);
  assert.equal(unavailable.status, 503);
  assert.deepEqual(unavailable.json, { error: "The hub lost its simulators." });
  assertJSONHeaders(unavailable);
});

test("the session page sets the cookie and carries the device into the dashboard address", async () => {
  const page = await request(port, { path: `/session/${ready.token}?device=${encodeURIComponent("SIM 1/é")}` });
  assert.equal(page.status, 200);
  assert.equal(page.headers["set-cookie"][0],
    `quillmoret_device_${ready.token.slice(0, 12)}=${ready.token}; HttpOnly; SameSite=Strict; Path=/`);
  assert.equal(page.headers["content-type"], "text/html; charset=utf-8");
  assert.equal(page.headers["cache-control"], "no-store");
  assert.equal(Number(page.headers["content-length"]), page.body.length);
  assert.match(page.text, /<title>Connecting device viewer<\/title>/);
  assert.ok(page.text.includes(JSON.stringify(`/?device=${encodeURIComponent("SIM 1/é")}`)));
  const long = await request(port, { path: `/session/${ready.token}?device=${"d".repeat(300)}` });
  assert.ok(long.text.includes('const target = "/";'));
  assert.ok(!long.text.includes("d".repeat(300)));
  // The cookie it sets opens the viewer routes.
  const pair = page.headers["set-cookie"][0].split(";")[0];
  const devices = await request(port, { path: "/api/devices", headers: { cookie: pair } });
  assert.equal(devices.status, 200);
});

test("bodies at their limits pass and one byte more is refused before it is read", async () => {
  const padded = (size) => `{}${" ".repeat(size - 2)}`;
  for (const [target, limit, error] of [["/managed/open", 16_384, NO_DEVICE], ["/managed/command", 32_768, NOT_OPEN]]) {
    const fits = await request(port, { method: "POST", path: target, headers: bearer(ready), body: padded(limit) });
    assert.deepEqual(fits.json, { error });
    // Only the head is sent: the refusal comes without the body.
    const head = `POST ${target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${ready.token}\r\n` +
      `Content-Length: ${limit + 1}\r\n\r\n`;
    const refused = await rawExchange(port, head);
    assert.match(refused, /^HTTP\/1\.1 400 /);
    assert.ok(refused.endsWith('{"error":"Request body is too large."}'), refused);
  }
  // A chunked body (no announced length) is cut once it passes the limit.
  const chunked = `POST /managed/open HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${ready.token}\r\n` +
    `Transfer-Encoding: chunked\r\n\r\n${(16_385).toString(16)}\r\n${"x".repeat(16_385)}\r\n`;
  assert.ok((await rawExchange(port, chunked)).endsWith('{"error":"Request body is too large."}'));

  const viewer = { ...cookie(ready), origin: `http://127.0.0.1:${port}`, "content-type": "application/json" };
  const big = JSON.stringify({ device: "SIM-1", text: "" });
  const body = big.replace('""', `"${"p".repeat(6_100_000 - big.length)}"`);
  assert.equal(body.length, 6_100_000);
  const tooMuchText = await request(port, { method: "POST", path: "/viewer/clipboard", headers: viewer, body });
  assert.deepEqual(tooMuchText.json, { error: "Paste requires a simulator and up to 1 MB of text." });
  const head = `POST /viewer/clipboard HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n` +
    `Cookie: ${viewer.cookie}\r\nContent-Type: application/json\r\nContent-Length: 6100001\r\n\r\n`;
  assert.ok((await rawExchange(port, head)).endsWith('{"error":"Request body is too large."}'));
});

test("a paste reaches the booted simulator's pasteboard through standard input only", async () => {
  const headers = { ...cookie(ready), origin: `http://127.0.0.1:${port}`, "content-type": "application/json" };
  const paste = (value) => request(port, { method: "POST", path: "/viewer/clipboard", headers, body: JSON.stringify(value) });
  const text = "héllo $(touch /tmp/x) `id`\nline two";
  const done = await paste({ device: "SIM-1", text });
  assert.equal(done.status, 200);
  assert.deepEqual(done.json, { ok: true });
  assert.equal(fs.readFileSync(path.join(paths.hubDir, "pbcopy-SIM-1.txt"), "utf8"), text);
  const failures = [
    [{ device: "SIM-2", text: "a" }, "The simulator is no longer available."],
    [{ device: "nowhere", text: "a" }, "The simulator is no longer available."],
    [{ device: "SIM-1", text: "" }, "Paste requires a simulator and up to 1 MB of text."],
    [{ device: "SIM-1" }, "Paste requires a simulator and up to 1 MB of text."],
    [{ text: "a" }, "Paste requires a simulator and up to 1 MB of text."],
    [{ device: "SIM-1", text: "é".repeat(500_001) }, "Paste requires a simulator and up to 1 MB of text."],
    [{ device: "broken", text: "a" }, "simctl: the pasteboard is unavailable"],
  ];
  for (const [value, error] of failures) {
    const answer = await paste(value);
    assert.equal(answer.status, 400);
    assert.deepEqual(answer.json, { error }, JSON.stringify(value).slice(0, 80));
  }
  const exactly = await paste({ device: "SIM-1", text: "é".repeat(500_000) });
  assert.equal(exactly.status, 200);
});

test("the proxy forwards without secrets, rewrites host and origin, and streams", async () => {
  const sent = {
    ...cookie(ready), ...bearer(ready), origin: `http://127.0.0.1:${port}`, "accept-encoding": "gzip",
    "sec-websocket-extensions": "permessage-deflate", "x-viewer": "kept",
  };
  const echo = await request(port, { path: "/vendor/serve-sim/api?x=1", headers: sent });
  assert.equal(echo.status, 200);
  assert.equal(echo.headers["cache-control"], "no-store, no-transform");
  const seen = echo.json.headers;
  assert.equal(echo.json.url, "/vendor/serve-sim/api?x=1");
  assert.equal(seen.host, `127.0.0.1:${bridge.hub.port}`);
  assert.equal(seen.origin, `http://127.0.0.1:${bridge.hub.port}`);
  assert.equal(seen["x-viewer"], "kept");
  for (const name of ["cookie", "authorization", "accept-encoding", "sec-websocket-extensions", "upgrade"]) {
    assert.equal(seen[name], undefined, name);
  }
  const noOrigin = await request(port, { path: "/vendor/serve-sim/api", headers: cookie(ready) });
  assert.equal(noOrigin.json.headers.origin, undefined);

  const posted = await request(port, { method: "POST", path: "/vendor/serve-emu/api/fold", headers: cookie(ready), body: "{\"fold\":1}" });
  assert.deepEqual([posted.json.method, posted.json.body], ["POST", "{\"fold\":1}"]);

  const blob = await request(port, { path: "/assets/blob.bin?bytes=300000", headers: cookie(ready) });
  assert.equal(blob.body.length, 300_000);
  assert.equal(blob.headers["content-encoding"], undefined);
  const stream = await request(port, { path: "/vendor/serve-sim/helper/SIM-1/stream.mjpeg?bytes=5242880", headers: cookie(ready) });
  assert.equal(stream.body.length, 5_242_880);
  assert.equal(stream.headers["content-type"], "multipart/x-mixed-replace; boundary=frame");
});

test("the dashboard page gets both scripts before its first head end, up to 1,000,000 bytes", async () => {
  const direct = async (query) => (await request(bridge.hub.port, { path: `/${query}` })).body.length;
  const page = await request(port, { path: "/", headers: cookie(ready) });
  assert.equal(page.status, 200);
  assert.equal(Number(page.headers["content-length"]), page.body.length);
  const text = page.text;
  const clipboardAt = text.indexOf(deviceViewerClipboardScript);
  const preferredAt = text.indexOf(preferredDeviceScript);
  const headEnd = text.indexOf("</head>");
  assert.ok(clipboardAt > 0 && clipboardAt + deviceViewerClipboardScript.length === preferredAt);
  assert.equal(preferredAt + preferredDeviceScript.length, headEnd);
  assert.equal(page.body.length, await direct("") + Buffer.byteLength(deviceViewerClipboardScript + preferredDeviceScript));

  const plain = await request(port, { path: "/?plain=1", headers: cookie(ready) });
  assert.ok(!plain.text.includes(preferredDeviceScript));

  const base = await direct("?pad=0");
  const fits = await request(port, { path: `/?pad=${1_000_000 - base}`, headers: cookie(ready) });
  assert.equal(fits.status, 200);
  assert.ok(fits.text.includes(preferredDeviceScript));
  await assert.rejects(request(port, { path: `/?pad=${1_000_001 - base}`, headers: cookie(ready) }));
});

test("hub failures give 502 before an answer and a cut connection after", async () => {
  const failed = await request(port, { path: "/vendor/serve-emu/api/accessibility", headers: cookie(ready) });
  assert.equal(failed.status, 502);
  assert.deepEqual(failed.json, { error: "Device hub is unavailable." });
  await assert.rejects(request(port, { path: "/vendor/serve-sim/helper/x/health", headers: cookie(ready) }));
});

test("WebSocket upgrades are refused with exact bytes unless authenticated, same-origin and allowed", async () => {
  const host = `127.0.0.1:${port}`;
  const upgrade = (target, headers) => `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nConnection: Upgrade\r\n` +
    `Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n${headers}\r\n`;
  const good = `Cookie: ${cookie(ready).cookie}\r\nOrigin: http://${host}\r\n`;
  const refused = [
    upgrade("/api/devices/ws", `Origin: http://${host}\r\n`),
    upgrade("/api/devices/ws", `Cookie: ${cookie(ready).cookie}\r\nOrigin: http://evil.example\r\n`),
    upgrade("/api/devices/ws", `Cookie: ${cookie(ready).cookie}\r\n`),
    upgrade("/api/devices/wss", good),
    upgrade("/managed/list", `Authorization: Bearer ${ready.token}\r\nOrigin: http://${host}\r\n`),
    upgrade("//", good),
  ];
  for (const bytes of refused) assert.equal(await rawExchange(port, bytes), FORBIDDEN, bytes);
  const accepted = await rawExchange(port, upgrade("/api/devices/ws", good), { until: /\r\n\r\n/ });
  assert.match(accepted, /^HTTP\/1\.1 101 /);
});

test("an accepted socket is piped both ways with the hub's host and origin", async () => {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/vendor/serve-emu/ws?device=emu-1`, {
    headers: { cookie: cookie(ready).cookie, "x-viewer": "kept" }, origin: `http://127.0.0.1:${port}`,
  });
  await new Promise((resolve, reject) => { socket.once("open", resolve); socket.once("error", reject); });
  const replies = [];
  socket.on("message", (data, binary) => replies.push([binary, Buffer.from(data).toString("hex")]));
  socket.send("text frame");
  socket.send(Buffer.from([6, 0, 255]), { binary: true });
  const deadline = Date.now() + 20_000;
  while (replies.length < 2 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(replies, [[false, Buffer.from("text frame").toString("hex")], [true, "0600ff"]]);
  socket.close();
  const [seen] = readLines(path.join(paths.hubDir, "upgrades.jsonl")).filter((entry) => entry.url.startsWith("/vendor/serve-emu/ws"));
  assert.equal(seen.url, "/vendor/serve-emu/ws?device=emu-1");
  assert.equal(seen.headers.host, `127.0.0.1:${bridge.hub.port}`);
  assert.equal(seen.headers.origin, `http://127.0.0.1:${bridge.hub.port}`);
  assert.equal(seen.headers["x-viewer"], "kept");
  assert.equal(seen.headers.cookie, undefined);
  assert.equal(seen.headers["sec-websocket-extensions"], undefined);
  assert.equal(hubRequests("/vendor/serve-emu/ws").length, 0);
});

// The viewer page scripts in Debian's Chromium (headless, through
// playwright-core) against a bridge over the stand-in hub's dashboard.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";
import { layoutTools, makeState, readLines, startBridge, waitFor } from "../device_bridge/helpers.mjs";
import { findDeviceButton } from "../../src/device/bridge/device-bridge.mjs";

const require = createRequire(path.join(process.env.QM_TEST_NODE_MODULES, "noop.js"));
const { chromium } = require("playwright-core");

const cleanups = [];
let paths;
let bridge;
let browser;
let base;

const devices = {
  simulators: [
    { id: "SIM-1", name: "iPhone 17", version: "iOS 26.1", platform: "ios", booted: true },
    { id: "SIM-2", name: "iPhone 16", version: "iOS 26.1", platform: "ios", booted: true },
    { id: "SIM-3", name: "iPhone 16", version: "iOS 26.1", platform: "ios", booted: true },
  ],
  emulators: [{ id: "emulator-5554", name: "Pixel_9", version: "Android 16", platform: "android", booted: true }],
};

before(async () => {
  paths = makeState({ after: (fn) => cleanups.push(fn) });
  layoutTools(paths.state);
  fs.writeFileSync(path.join(paths.hubDir, "devices.json"), JSON.stringify(devices));
  bridge = await startBridge({ after: (fn) => cleanups.push(fn) }, paths);
  base = `http://127.0.0.1:${bridge.ready.port}`;
  browser = await chromium.launch({
    executablePath: process.env.QM_CHROMIUM_EXECUTABLE, headless: true, args: ["--no-sandbox"],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const fn of cleanups.reverse()) await fn();
});

function control(value) {
  fs.writeFileSync(path.join(paths.hubDir, "control.json"), JSON.stringify(value));
}

function dashboardLoads() {
  return readLines(path.join(paths.hubDir, "requests.jsonl")).filter((entry) => entry.method === "GET" && entry.url.split("?")[0] === "/").length;
}

// A fresh page (own cookies and session storage) on the session page.
async function viewer(t, device) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const query = device === undefined ? "" : `?device=${encodeURIComponent(device)}`;
  await page.goto(`${base}/session/${bridge.ready.token}${query}`);
  return page;
}

async function dashboardState(page) {
  return page.evaluate(() => window.__dashboard && ({
    clicks: window.__dashboard.clicks, selected: window.__dashboard.selected, sidebarOpen: window.__dashboard.sidebarOpen,
  }));
}

test("the session page proves its cookie with retries before it opens the dashboard", async (t) => {
  control({ devicesFailures: 3 });
  const page = await viewer(t, "SIM-2");
  await page.waitForURL(`${base}/?device=SIM-2`, { timeout: 30_000 });
  assert.ok(await page.evaluate(() => !!window.__dashboard));
  assert.equal(await page.evaluate(() => document.cookie), "", "the cookie is HttpOnly");

  control({});
  const long = await viewer(t, "d".repeat(300));
  await long.waitForURL(`${base}/`, { timeout: 30_000 });

  control({ devicesFailures: 1_000_000 });
  const refused = await viewer(t, "SIM-1");
  await refused.waitForFunction(() => document.getElementById("status").textContent === "Could not authenticate the device viewer.",
    null, { timeout: 60_000 });
  assert.equal(refused.url(), `${base}/session/${bridge.ready.token}?device=SIM-1`);
});

test("the preferred device is chosen by fiber key, else by a unique label, and the sidebar is put back", async (t) => {
  const cases = [
    { control: {}, device: "SIM-2", clicks: ["SIM-2"], sidebarOpen: false },
    { control: { noKeys: true, usedByAgent: true }, device: "SIM-1", clicks: ["SIM-1"], sidebarOpen: false },
    { control: { sidebarOpen: true }, device: "emulator-5554", clicks: ["emulator-5554"], sidebarOpen: true },
    { control: { twice: true }, device: "SIM-3", clicks: ["SIM-3"], sidebarOpen: false },
  ];
  for (const item of cases) {
    control({ ...item.control, devicesFailures: 0 });
    const page = await viewer(t, item.device);
    await page.waitForURL(/\/\?device=/, { timeout: 30_000 });
    await waitFor(`a click on ${item.device}`, async () => (await dashboardState(page)).clicks.length > 0);
    await page.waitForTimeout(400);
    const state = await dashboardState(page);
    assert.deepEqual(state, { clicks: item.clicks, selected: item.device, sidebarOpen: item.sidebarOpen }, JSON.stringify(item));
  }
  // Two rows with one label and no keys: nothing is chosen.
  control({ noKeys: true });
  const page = await viewer(t, "SIM-3");
  await page.waitForURL(/\/\?device=SIM-3/, { timeout: 30_000 });
  await page.waitForTimeout(2500);
  assert.deepEqual((await dashboardState(page)).clicks, []);
  // A rebuilt view (new storage, same address) keeps its own device.
  const rebuilt = await (await browser.newContext()).newPage();
  t.after(() => rebuilt.context().close());
  await rebuilt.context().addCookies([{ name: `quillmoret_device_${bridge.ready.token.slice(0, 12)}`, value: bridge.ready.token, url: base }]);
  control({});
  await rebuilt.goto(`${base}/?device=SIM-1`);
  await waitFor("the rebuilt view's click", async () => (await dashboardState(rebuilt)).clicks.length > 0);
  assert.deepEqual((await dashboardState(rebuilt)).clicks, ["SIM-1"]);
});

test("findDeviceButton matches identity first, a unique label otherwise", () => {
  const button = (label, fiber) => ({ getAttribute: () => label, ...(fiber ? { "__reactFiber$ab": fiber } : {}) });
  const device = { id: "D", name: "iPhone", version: "iOS 26" };
  const keyed = button("other", { key: null, return: { key: null, return: { key: null, return: { key: null, return: { key: "D" } } } } });
  const tooDeep = button("other", { key: null, return: { key: null, return: { key: null, return: { key: null, return: { key: null, return: { key: "D" } } } } } });
  const labelled = button("iPhone, iOS 26");
  const suffixed = button("iPhone, iOS 26, used by agent");
  const prefix = button("iPhone, iOS 265");
  assert.equal(findDeviceButton([labelled, keyed], device), keyed);
  assert.equal(findDeviceButton([tooDeep, labelled], device), labelled);
  assert.equal(findDeviceButton([suffixed, prefix], device), suffixed);
  assert.equal(findDeviceButton([labelled, suffixed], device), null);
  assert.equal(findDeviceButton([prefix, button("iPhone")], device), null);
});

test("a dashboard that stays inert is reloaded twice at most; a ready one clears the count", async (t) => {
  control({ inertMs: -1 });
  const before = dashboardLoads();
  const page = await viewer(t, "SIM-1");
  await page.waitForURL(/\/\?device=SIM-1/, { timeout: 30_000 });
  await waitFor("two reloads", () => dashboardLoads() - before === 3, 40_000);
  await page.waitForTimeout(4000);
  assert.equal(dashboardLoads() - before, 3);
  assert.equal(await page.evaluate(() => sessionStorage.getItem("quillmoret.viewer.startupReloads")), "2");
  control({});
  await page.reload();
  await page.waitForFunction(() => sessionStorage.getItem("quillmoret.viewer.startupReloads") === null, null, { timeout: 20_000 });
});

test("a paste reaches the clipboard route and presses Command-V on the current input connection", async (t) => {
  control({});
  const page = await viewer(t, "SIM-1");
  await page.waitForURL(/\/\?device=SIM-1/, { timeout: 30_000 });
  const screen = '[role="application"]';
  await page.waitForSelector(`${screen}[contenteditable="true"][spellcheck="false"]`, { timeout: 20_000 });
  const helper = path.join(paths.hubDir, "helper-messages.jsonl");
  const paste = (text) => page.evaluate(([selector, value]) => {
    const data = new DataTransfer();
    data.setData("text/plain", value);
    const target = document.querySelector(selector);
    return target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, [screen, text]);

  assert.equal(await paste("héllo from the Mac"), false, "the paste is prevented");
  await waitFor("four key frames", () => readLines(helper).length === 4);
  assert.equal(fs.readFileSync(path.join(paths.hubDir, "pbcopy-SIM-1.txt"), "utf8"), "héllo from the Mac");
  const frames = readLines(helper).map((entry) => [entry.device, entry.binary, Buffer.from(entry.hex, "hex")]);
  const expected = [["down", 227], ["down", 25], ["up", 25], ["up", 227]];
  frames.forEach(([device, binary, bytes], i) => {
    assert.deepEqual([device, binary, bytes[0]], ["SIM-1", true, 6]);
    assert.deepEqual(JSON.parse(bytes.subarray(1).toString("utf8")), { type: expected[i][0], usage: expected[i][1] });
  });

  // The paste shortcut stays away from the dashboard; other keys reach it.
  await page.focus(screen);
  await page.keyboard.press("Control+V");
  await page.keyboard.press("Meta+v");
  await page.keyboard.press("a");
  assert.deepEqual(await page.evaluate(() => window.__dashboard.keys.filter((key) => key.length === 1)), ["a"]);

  // The picker switches simulators: the paste follows the input connection.
  await page.evaluate(() => window.__dashboard.choose("SIM-3"));
  await waitFor("the new input connection", async () =>
    readLines(path.join(paths.hubDir, "upgrades.jsonl")).some((entry) => entry.url.includes("device=SIM-3")));
  await page.waitForTimeout(200);
  await paste("for three");
  await waitFor("the second paste", () => readLines(helper).length === 8);
  assert.equal(fs.readFileSync(path.join(paths.hubDir, "pbcopy-SIM-3.txt"), "utf8"), "for three");
  assert.ok(readLines(helper).slice(4).every((entry) => entry.device === "SIM-3"));

  // Too much text fails in the banner with the bridge's message; a click removes it.
  await paste("x".repeat(2_000_000));
  const banner = await page.waitForSelector("#quillmoret-device-paste-error", { timeout: 20_000 });
  assert.equal(await banner.getAttribute("role"), "alert");
  assert.equal(await banner.textContent(), "Could not paste into the device. Paste requires a simulator and up to 1 MB of text.");
  await banner.click();
  assert.equal(await page.$("#quillmoret-device-paste-error"), null);
  assert.equal(readLines(helper).length, 8);
});

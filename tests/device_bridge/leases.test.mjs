// The lease record on its own: loading and pruning, saving, session names,
// idle and unheld choices, notices, the automation listing and the settings.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { mode, tempFolder } from "./helpers.mjs";
import {
  DeviceLeases, automationSessionName, idleMilliseconds, ownerFor, reaperTimes, scopeFor,
} from "../../src/device/bridge/device-leases.mjs";

const NOW = 1_800_000_000_000;
const MINUTE = 60_000;

function nameOf(n) {
  return `quillmoret-${n.toString(16).padStart(24, "0")}`;
}

function leasesAt(t, record, { idleMs = 60 * MINUTE, clock } = {}) {
  const file = path.join(tempFolder(t), "device-leases.json");
  if (record !== undefined) fs.writeFileSync(file, typeof record === "string" ? record : JSON.stringify(record));
  const state = { now: NOW };
  const leases = new DeviceLeases({ file, clock: clock || (() => state.now), idleMs }).load();
  return { leases, file, state };
}

test("a load keeps the first 512 sessions and boot records", (t) => {
  const sessions = Array.from({ length: 600 }, (_, n) =>
    ({ name: nameOf(n), platform: "ios", id: `SIM-${n}`, owners: ["t1"], lastUsedAt: NOW - n }));
  const booted = Array.from({ length: 600 }, (_, n) => ({ platform: "android", id: `emu-${n}`, name: "P", bootedAt: NOW }));
  const { leases } = leasesAt(t, { version: 1, sessions, selections: {}, booted });
  assert.equal(leases.sessions.size, 512);
  assert.ok(leases.sessions.has(nameOf(511)) && !leases.sessions.has(nameOf(512)));
  assert.equal(leases.booted.size, 512);
  assert.ok(leases.booted.has("android:emu-511") && !leases.booted.has("android:emu-512"));
});

test("a load drops invalid sessions, owners and selections and dates what has no time", (t) => {
  const good = nameOf(1);
  const { leases } = leasesAt(t, {
    version: 1,
    sessions: [
      { name: good, platform: "ios", id: "SIM-1", owners: ["t1", "", 7, "x".repeat(257), "chat:r"], lastUsedAt: 0 },
      { name: good, platform: "ios", id: "SIM-dup", owners: ["t9"], lastUsedAt: 5 },
      { name: "quillmoret-XYZ", platform: "ios", id: "SIM-2", owners: ["t2"] },
      { name: nameOf(3), platform: "windows", id: "SIM-3", owners: ["t3"] },
      { name: nameOf(4), platform: "android", id: "", owners: ["t4"] },
      { name: nameOf(5), platform: "android", id: "d".repeat(257), owners: ["t5"] },
      { name: nameOf(6), platform: "android", id: "emu-6", owners: "t6", lastUsedAt: -4 },
      { name: nameOf(7), platform: "android", id: "emu-7", owners: ["t7"], lastUsedAt: 1234 },
      null,
    ],
    selections: { t1: good, "chat:r": nameOf(7), t7: nameOf(7), t2: "quillmoret-XYZ", t8: nameOf(99) },
    booted: [
      { platform: "ios", id: "SIM-1", name: "n".repeat(300), bootedAt: -1 },
      { platform: "ios", id: "SIM-1", name: "again", bootedAt: 9 },
      { platform: "tv", id: "x", name: "TV" },
      { platform: "android", id: "emu-7", bootedAt: 77 },
    ],
  });
  assert.deepEqual([...leases.sessions.keys()], [good, nameOf(6), nameOf(7)]);
  const first = leases.sessions.get(good);
  assert.deepEqual([...first.owners], ["t1", "chat:r"]);
  assert.equal(first.id, "SIM-1");
  assert.equal(first.lastUsedAt, NOW);
  assert.deepEqual([...leases.sessions.get(nameOf(6)).owners], []);
  assert.equal(leases.sessions.get(nameOf(6)).lastUsedAt, NOW);
  assert.equal(leases.sessions.get(nameOf(7)).lastUsedAt, 1234);
  // Kept only where the session exists and holds that owner.
  assert.deepEqual(Object.fromEntries(leases.selections), { t1: good, t7: nameOf(7) });
  assert.deepEqual([...leases.booted.values()], [
    { platform: "ios", id: "SIM-1", name: "n".repeat(256), bootedAt: NOW },
    { platform: "android", id: "emu-7", name: "", bootedAt: 77 },
  ]);
});

test("a missing or damaged record starts empty and the next change writes a whole one, privately", (t) => {
  for (const record of [undefined, "{not json", "[1,2]", "null", '{"sessions":5,"booted":{}}']) {
    const { leases, file } = leasesAt(t, record);
    assert.equal(leases.pending, false, String(record));
    const session = leases.open("t1", "/home/dev/tree", "ios", "SIM-1");
    leases.recordBoot("ios", "SIM-1", "iPhone 17");
    assert.equal(mode(file), 0o600);
    assert.deepEqual(JSON.parse(fs.readFileSync(file, "utf8")), {
      version: 1,
      sessions: [{ name: session.name, platform: "ios", id: "SIM-1", owners: ["t1"], lastUsedAt: NOW }],
      selections: { t1: session.name },
      booted: [{ platform: "ios", id: "SIM-1", name: "iPhone 17", bootedAt: NOW }],
    });
    assert.deepEqual(fs.readdirSync(path.dirname(file)), ["device-leases.json"]);
    const again = new DeviceLeases({ file, clock: () => NOW + 1 }).load();
    assert.equal(again.pending, true);
    assert.equal(again.selected("t1").name, session.name);
  }
});

test("a session is named by worktree and device, shared by the worktree's owners", (t) => {
  const { leases } = leasesAt(t);
  const expected = `quillmoret-${crypto.createHash("sha256").update("/w:ios:SIM-1").digest("hex").slice(0, 24)}`;
  assert.equal(automationSessionName("/w", "t1", "ios", "SIM-1"), expected);
  const a = leases.open("t1", "/w", "ios", "SIM-1");
  const b = leases.open("chat:run", "/w", "ios", "SIM-1");
  assert.equal(a, b);
  assert.equal(a.name, expected);
  assert.deepEqual([...a.owners], ["t1", "chat:run"]);
  // Without a worktree the owner stands in; another device is another session.
  const alone = leases.open("t2", null, "ios", "SIM-1");
  assert.equal(alone.name, automationSessionName(null, "t2", "ios", "SIM-1"));
  assert.notEqual(alone.name, automationSessionName("t2", "t3", "android", "SIM-1"));
  assert.notEqual(alone.name, a.name);
  assert.equal(leases.open("t1", "/w", "android", "SIM-1").name === a.name, false);
  // The owner's selection follows its latest open; held lists every session it has.
  assert.equal(leases.selected("t1").platform, "android");
  assert.equal(leases.held("t1").length, 2);
  assert.equal(leases.selected("nobody"), null);
});

test("idle sessions and unheld boots are chosen against the clock, outside activity and holders", (t) => {
  const { leases, state } = leasesAt(t, undefined, { idleMs: 10 * MINUTE });
  const busy = leases.open("t1", "/w", "ios", "SIM-1");
  const quiet = leases.open("t2", "/v", "ios", "SIM-2");
  leases.recordBoot("ios", "SIM-1", "iPhone 17");
  leases.recordBoot("android", "emu-1", "Pixel");
  state.now += 10 * MINUTE;
  assert.deepEqual(leases.idle(), []);
  assert.deepEqual(leases.unheld(), []);
  state.now += 1;
  assert.deepEqual(leases.idle(), [busy.name, quiet.name]);
  assert.deepEqual(leases.idle((session) => (session.name === busy.name ? state.now : 0)), [quiet.name]);
  // A boot is unheld once it is old enough and no session is on its device.
  assert.deepEqual(leases.unheld().map((boot) => boot.id), ["emu-1"]);

  const other = leases.open("t3", "/u", "ios", "SIM-1");
  assert.deepEqual(leases.release(busy.name), { owners: ["t1"], device: null });
  const last = leases.release(other.name);
  assert.deepEqual(last.owners, ["t3"]);
  assert.equal(last.device.id, "SIM-1");
  // The boot record stays until its shutdown was tried.
  assert.deepEqual(leases.unheld().map((boot) => boot.id), ["SIM-1", "emu-1"]);
  leases.forget({ platform: "ios", id: "SIM-1" });
  assert.deepEqual(leases.unheld().map((boot) => boot.id), ["emu-1"]);
  assert.deepEqual(leases.release("quillmoret-000000000000000000000000"), { owners: [], device: null });
});

test("notices keep the newest 256 and an open clears its owner's", (t) => {
  const { leases } = leasesAt(t);
  for (let n = 0; n < 257; n++) leases.notify(`t${n}`, `notice ${n}`);
  leases.notify("t1", "renewed");
  leases.notify("t257", "one more");
  assert.equal(leases.notices.size, 256);
  assert.equal(leases.notice("t0"), null);
  assert.equal(leases.notice("t2"), null);
  assert.equal(leases.notice("t1"), "renewed");
  assert.equal(leases.notice("t256"), "notice 256");
  leases.open("t1", null, "ios", "SIM-1");
  assert.equal(leases.notice("t1"), null);
});

test("the automation listing yields only the bridge's sessions on valid devices", (t) => {
  const { leases } = leasesAt(t);
  const name = nameOf(10);
  const cases = [
    ["not json", []],
    ["{}", []],
    ['{"data":{"sessions":{}}}', []],
    [JSON.stringify({ data: { sessions: [
      { name, platform: "ios", id: "SIM-1", createdAt: "2026-01-01T00:00:00Z" },
      { name: nameOf(11), device: { platform: "android", serial: "emulator-5554" } },
      { name: "default", platform: "ios", id: "SIM-1" },
      { name: `${name}0`, platform: "ios", id: "SIM-1" },
      { name: nameOf(12), platform: "mac", id: "x" },
      { name: nameOf(13), platform: "ios", id: "" },
      null,
    ] } }), [[name, "ios", "SIM-1"], [nameOf(11), "android", "emulator-5554"]]],
  ];
  for (const [output, expected] of cases) {
    assert.deepEqual(leases.bridgeSessions(output).map((s) => [s.name, s.platform, s.id]), expected, output);
  }
});

test("automation activity is the latest of the session's start and its state files", (t) => {
  const { leases } = leasesAt(t);
  const dir = tempFolder(t);
  fs.writeFileSync(path.join(dir, "events.ndjson"), "{}\n");
  fs.mkdirSync(path.join(dir, "requests"));
  const old = new Date("2025-01-01T00:00:00Z");
  for (const entry of [dir, path.join(dir, "requests")]) fs.utimesSync(entry, old, old);
  const events = new Date("2025-06-01T00:00:00Z");
  fs.utimesSync(path.join(dir, "events.ndjson"), events, events);
  const session = { name: nameOf(1), createdAt: "2024-01-01T00:00:00Z", sessionStateDir: dir };
  assert.equal(leases.automationActivity(session), events.getTime());
  assert.equal(leases.automationActivity({ createdAt: "2024-01-01T00:00:00Z", sessionStateDir: path.join(dir, "gone") }),
    Date.parse("2024-01-01T00:00:00Z"));
  assert.equal(leases.automationActivity({}), 0);
});

test("owners, scopes, the idle limit and the reaper's period follow their settings", () => {
  for (const [value, owner] of [["t1", "t1"], ["", "desktop"], [5, "desktop"], [null, "desktop"],
    ["o".repeat(256), "o".repeat(256)], ["o".repeat(257), "desktop"]]) {
    assert.equal(ownerFor(value), owner, String(value));
  }
  for (const [value, scope] of [["/w", "/w"], ["", null], ["/a\0b", null], [["/w"], null],
    ["s".repeat(4096), "s".repeat(4096)], ["s".repeat(4097), null]]) {
    assert.equal(scopeFor(value), scope, String(value).slice(0, 20));
  }
  for (const [minutes, idle, first, period] of [
    [undefined, 60 * MINUTE, 15_000, 120_000], ["0", 60 * MINUTE, 15_000, 120_000], ["-5", 60 * MINUTE, 15_000, 120_000],
    ["abc", 60 * MINUTE, 15_000, 120_000], ["Infinity", 60 * MINUTE, 15_000, 120_000],
    ["0.5", 30_000, 7_500, 7_500], ["0.01", 600, 5_000, 5_000], ["2", 2 * MINUTE, 15_000, 30_000],
  ]) {
    const ms = idleMilliseconds(minutes === undefined ? {} : { QUILLMORET_DEVICE_IDLE_MINUTES: minutes });
    assert.equal(ms, idle, String(minutes));
    assert.deepEqual(reaperTimes(ms), { first, period }, String(minutes));
  }
});

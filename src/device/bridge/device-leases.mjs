// The lease record of the device bridge: the automation sessions it opened
// for terminals and Chats (one per worktree and device, shared by every
// owner in that worktree) and the devices it booted, so that an idle session
// is ended and a booted device is shut down once nobody holds it, also by a
// later bridge. Saved as device-leases.json in the bridge's state folder.

import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

export const SESSION_PATTERN = /^quillmoret-[0-9a-f]{24}$/;
export const RECORD_LIMIT = 512;
export const NOTICE_LIMIT = 256;
export const DEFAULT_IDLE_MINUTES = 60;

function log(message) {
  process.stderr.write(`${new Date().toISOString()} ${message}\n`);
}

function boundedString(value, max) {
  return typeof value === "string" && value.length >= 1 && value.length <= max;
}

// The terminal or Chat that asked; anything else is the desktop.
export function ownerFor(value) {
  return boundedString(value, 256) ? value : "desktop";
}

// The worktree a request came from, or null.
export function scopeFor(value) {
  return boundedString(value, 4096) && !value.includes("\0") ? value : null;
}

export function validDevice(platform, id) {
  return (platform === "ios" || platform === "android") && boundedString(id, 256);
}

export function deviceKey(platform, id) {
  return `${platform}:${id}`;
}

// One name per worktree and device; without a worktree the owner stands in.
export function automationSessionName(scope, owner, platform, id) {
  const digest = crypto.createHash("sha256").update(`${scope ?? owner}:${platform}:${id}`).digest("hex");
  return `quillmoret-${digest.slice(0, 24)}`;
}

export function idleMilliseconds(env = process.env) {
  const minutes = Number(env.QUILLMORET_DEVICE_IDLE_MINUTES);
  return (Number.isFinite(minutes) && minutes > 0 ? minutes : DEFAULT_IDLE_MINUTES) * 60_000;
}

// Reaper passes: the first after `first`, then every `period`.
export function reaperTimes(idleMs) {
  const period = Math.min(120_000, Math.max(5_000, idleMs / 4));
  return { first: Math.min(15_000, period), period };
}

function positiveTime(value, fallback) {
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

function mtime(file) {
  try {
    return fs.statSync(file).mtimeMs;
  } catch {
    return 0;
  }
}

export class DeviceLeases {
  constructor({ file = null, clock = Date.now, idleMs = idleMilliseconds() } = {}) {
    this.file = file;
    this.clock = clock;
    this.idleMs = idleMs;
    this.sessions = new Map();    // name -> { name, platform, id, owners: Set, lastUsedAt }
    this.selections = new Map();  // owner -> session name
    this.booted = new Map();      // "platform:id" -> { platform, id, name, bootedAt }
    this.notices = new Map();     // owner -> text, oldest first
    this.running = new Map();     // session name -> automation commands running in it
  }

  now() {
    return this.clock();
  }

  // A missing or damaged file starts empty; what is kept of a readable one
  // is bounded and valid.
  load(file = this.file) {
    this.file = file;
    this.sessions.clear();
    this.selections.clear();
    this.booted.clear();
    let record;
    try {
      record = JSON.parse(fs.readFileSync(file, "utf8"));
    } catch {
      return this;
    }
    if (!record || typeof record !== "object") return this;
    const now = this.now();
    const sessions = Array.isArray(record.sessions) ? record.sessions.slice(0, RECORD_LIMIT) : [];
    for (const entry of sessions) {
      if (!entry || typeof entry.name !== "string" || !SESSION_PATTERN.test(entry.name)) continue;
      if (!validDevice(entry.platform, entry.id) || this.sessions.has(entry.name)) continue;
      const owners = new Set(Array.isArray(entry.owners) ? entry.owners.filter((owner) => boundedString(owner, 256)) : []);
      this.sessions.set(entry.name, {
        name: entry.name, platform: entry.platform, id: entry.id, owners,
        lastUsedAt: positiveTime(entry.lastUsedAt, now),
      });
    }
    const selections = record.selections && typeof record.selections === "object" ? record.selections : {};
    for (const [owner, name] of Object.entries(selections)) {
      const session = typeof name === "string" ? this.sessions.get(name) : undefined;
      if (session && session.owners.has(owner)) this.selections.set(owner, name);
    }
    const booted = Array.isArray(record.booted) ? record.booted.slice(0, RECORD_LIMIT) : [];
    for (const entry of booted) {
      if (!entry || !validDevice(entry.platform, entry.id)) continue;
      const key = deviceKey(entry.platform, entry.id);
      if (this.booted.has(key)) continue;
      this.booted.set(key, {
        platform: entry.platform, id: entry.id,
        name: typeof entry.name === "string" ? entry.name.slice(0, 256) : "",
        bootedAt: positiveTime(entry.bootedAt, now),
      });
    }
    return this;
  }

  get pending() {
    return this.sessions.size > 0 || this.booted.size > 0;
  }

  // The record stays right in memory when the file cannot be written; the
  // next change tries again.
  save() {
    if (!this.file) return;
    const record = {
      version: 1,
      sessions: [...this.sessions.values()].map((session) => ({
        name: session.name, platform: session.platform, id: session.id,
        owners: [...session.owners], lastUsedAt: session.lastUsedAt,
      })),
      selections: Object.fromEntries(this.selections),
      booted: [...this.booted.values()],
    };
    const temporary = `${this.file}.${process.pid}.tmp`;
    try {
      fs.rmSync(temporary, { force: true });
      fs.writeFileSync(temporary, JSON.stringify(record), { mode: 0o600, flag: "wx" });
      fs.renameSync(temporary, this.file);
    } catch (error) {
      fs.rmSync(temporary, { force: true });
      log(`could not save ${path.basename(this.file)}: ${error.message}`);
    }
  }

  recordBoot(platform, id, name) {
    this.booted.set(deviceKey(platform, id), {
      platform, id, name: typeof name === "string" ? name.slice(0, 256) : "", bootedAt: this.now(),
    });
    this.save();
  }

  open(owner, scope, platform, id) {
    const name = automationSessionName(scope, owner, platform, id);
    let session = this.sessions.get(name);
    if (!session) {
      session = { name, platform, id, owners: new Set(), lastUsedAt: 0 };
      this.sessions.set(name, session);
    }
    session.owners.add(owner);
    session.lastUsedAt = this.now();
    this.selections.set(owner, name);
    this.notices.delete(owner);
    this.save();
    return session;
  }

  selected(owner) {
    const name = this.selections.get(owner);
    return name === undefined ? null : this.sessions.get(name) || null;
  }

  touch(name) {
    const session = this.sessions.get(name);
    if (!session) return;
    session.lastUsedAt = this.now();
    this.save();
  }

  held(owner) {
    return [...this.sessions.values()].filter((session) => session.owners.has(owner)).map((session) => session.name);
  }

  // `activity(session)`: the latest use seen outside the record, or 0.
  idle(activity = () => 0) {
    const cutoff = this.now() - this.idleMs;
    return [...this.sessions.values()]
      .filter((session) => Math.max(session.lastUsedAt, activity(session) || 0) < cutoff)
      .map((session) => session.name);
  }

  // Removes the session; gives the owners that lost their selection and the
  // boot record of its device when no other session holds that device.
  release(name) {
    const session = this.sessions.get(name);
    if (!session) return { owners: [], device: null };
    this.sessions.delete(name);
    const owners = [];
    for (const [owner, selected] of this.selections) {
      if (selected === name) {
        owners.push(owner);
        this.selections.delete(owner);
      }
    }
    const key = deviceKey(session.platform, session.id);
    const device = this.holds(session.platform, session.id) ? null : this.booted.get(key) || null;
    this.save();
    return { owners, device };
  }

  holds(platform, id) {
    for (const session of this.sessions.values()) {
      if (session.platform === platform && session.id === id) return true;
    }
    return false;
  }

  forget(device) {
    if (this.booted.delete(deviceKey(device.platform, device.id))) this.save();
  }

  // Boot records nobody holds, booted more than the idle limit ago: an
  // agent whose open timed out is likely to open a recent boot again.
  unheld() {
    const cutoff = this.now() - this.idleMs;
    return [...this.booted.values()].filter((boot) => boot.bootedAt < cutoff && !this.holds(boot.platform, boot.id));
  }

  notify(owner, message) {
    this.notices.delete(owner);
    this.notices.set(owner, message);
    while (this.notices.size > NOTICE_LIMIT) this.notices.delete(this.notices.keys().next().value);
  }

  notice(owner) {
    return this.notices.get(owner) || null;
  }

  begin(name) {
    this.running.set(name, (this.running.get(name) || 0) + 1);
  }

  end(name) {
    const count = (this.running.get(name) || 0) - 1;
    if (count > 0) this.running.set(name, count);
    else this.running.delete(name);
  }

  isRunning(name) {
    return (this.running.get(name) || 0) > 0;
  }

  // The bridge's sessions in `session list --json` output of the automation
  // program: `data.sessions` entries named by the session pattern, on a
  // valid device.
  bridgeSessions(output) {
    let parsed;
    try {
      parsed = JSON.parse(output);
    } catch {
      return [];
    }
    const sessions = parsed && parsed.data && Array.isArray(parsed.data.sessions) ? parsed.data.sessions : [];
    const found = [];
    for (const session of sessions) {
      if (!session || typeof session.name !== "string" || !SESSION_PATTERN.test(session.name)) continue;
      const device = sessionDevice(session);
      if (validDevice(device.platform, device.id)) found.push({ ...session, ...device });
    }
    return found;
  }

  // The automation daemon writes these on every request, including requests
  // that bypass the bridge.
  automationActivity(session) {
    const created = Date.parse(session.createdAt);
    let latest = Number.isFinite(created) ? created : Number.isFinite(session.createdAt) ? session.createdAt : 0;
    if (typeof session.sessionStateDir === "string" && session.sessionStateDir) {
      const dir = session.sessionStateDir;
      latest = Math.max(latest, mtime(dir), mtime(path.join(dir, "events.ndjson")), mtime(path.join(dir, "requests")));
    }
    return latest;
  }
}

// The listing gives the device as `platform` and `id` (or `udid`, `serial`),
// on the session itself or in its `device` member.
function sessionDevice(session) {
  const source = session.device && typeof session.device === "object" ? session.device : session;
  const id = ["id", "udid", "serial"].map((key) => source[key]).find((value) => typeof value === "string");
  return { platform: source.platform, id };
}

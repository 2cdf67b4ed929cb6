// Reads or changes the page's local ("local") or session storage: "get" one
// item (null when absent) or every item under "entries", "set" one item, or
// "clear" one item or all of them. Keys and values become text as the
// storage converts them.
(function (kind, key, value, operation) {
  const storage = kind === "local" ? window.localStorage : window.sessionStorage;
  if (operation === "get") {
    if (key !== null) return { ok: true, value: storage.getItem(key) };
    const entries = {};
    for (let i = 0; i < storage.length; i += 1) {
      const name = storage.key(i);
      entries[name] = storage.getItem(name);
    }
    return { ok: true, entries };
  }
  if (operation === "set") {
    storage.setItem(key, value);
    return { ok: true };
  }
  if (key === null) storage.clear();
  else storage.removeItem(key);
  return { ok: true };
})

// The top document's address and every item of its local and session
// storage.
(function () {
  const items = (storage) => {
    const out = {};
    for (let i = 0; i < storage.length; i += 1) {
      const name = storage.key(i);
      out[name] = storage.getItem(name);
    }
    return out;
  };
  return { url: String(document.location.href), localStorage: items(localStorage), sessionStorage: items(sessionStorage) };
})

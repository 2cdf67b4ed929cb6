// Replaces every item of the page's local and session storage with the
// members of the given objects (their values become text).
(function (local, session) {
  const refill = (storage, items) => {
    storage.clear();
    for (const [name, value] of Object.entries(items || {})) storage.setItem(name, value);
  };
  refill(localStorage, local);
  refill(sessionStorage, session);
  return true;
})

// Reads the document's URL, title or count of params.selector matches, or one
// property of the element matching params.selector (the body when there is
// none): `method` is the page method ("browser.get.text", ...),
// `properties` the style names of browser.get.styles.
(function (method, params, properties) {
  if (method === "browser.get.url") return { url: String(document.location) };
  if (method === "browser.get.title") return { title: document.title };
  if (method === "browser.get.count") return { count: document.querySelectorAll(params.selector).length };
  const selector = typeof params.selector === "string" ? params.selector : null;
  const target = selector === null ? document.body : document.querySelector(selector);
  if (method === "browser.is.visible") {
    const shown = !!target && target.getClientRects().length > 0 && window.getComputedStyle(target).visibility !== "hidden";
    return { visible: shown };
  }
  if (!target) throw new Error("Element not found");
  const e = target;
  switch (method) {
    case "browser.get.text":
      return { text: e.innerText || e.textContent || "" };
    case "browser.get.html":
      return { html: e.outerHTML };
    case "browser.get.value":
      return { value: e.value !== undefined && e.value !== null ? e.value : "" };
    case "browser.get.attr":
      return { value: typeof params.attr === "string" ? e.getAttribute(params.attr) : null };
    case "browser.get.box": {
      const box = e.getBoundingClientRect();
      return { x: box.x, y: box.y, width: box.width, height: box.height };
    }
    case "browser.get.styles": {
      const style = window.getComputedStyle(e);
      const styles = {};
      for (const name of properties) {
        if (typeof name === "string") styles[name] = style.getPropertyValue(name);
      }
      return { ok: true, styles };
    }
    case "browser.is.enabled":
      return { enabled: !e.disabled && e.getAttribute("aria-disabled") !== "true" };
    case "browser.is.checked":
      return { checked: !!e.checked || e.getAttribute("aria-checked") === "true" };
  }
  throw new Error("Unsupported getter");
})

// One action on the element matching `selector`: "fill" and "select" set
// `value`, "focus", "scroll_into_view", "highlight", and "checked" reads the
// checked state. "scroll" scrolls the element, or the window when `selector`
// is null, by (x, y).
(function (action, selector, value, x, y) {
  if (action === "scroll" && selector === null) {
    window.scrollBy(x, y);
    return { ok: true };
  }
  const e = document.querySelector(selector);
  if (!e) throw new Error("Element not found");
  switch (action) {
    case "fill": {
      e.focus();
      if (e.isContentEditable) {
        e.textContent = value;
      } else {
        // The prototype's own setter, so that a framework's setter on the
        // element sees the change as the user's.
        const proto =
          e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
          : e instanceof HTMLInputElement ? HTMLInputElement.prototype
          : null;
        const property = proto ? Object.getOwnPropertyDescriptor(proto, "value") : null;
        if (property && property.set) property.set.call(e, value);
        else e.value = value;
      }
      e.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: value }));
      e.dispatchEvent(new Event("change", { bubbles: true }));
      return { ok: true, value: e.value !== undefined ? e.value : e.textContent };
    }
    case "select":
      e.value = value;
      e.dispatchEvent(new Event("input", { bubbles: true }));
      e.dispatchEvent(new Event("change", { bubbles: true }));
      return { ok: true, value: e.value };
    case "focus":
      e.focus();
      return { ok: true };
    case "scroll_into_view":
      e.scrollIntoView({ block: "center", inline: "center" });
      return { ok: true };
    case "highlight": {
      const previous = e.style.outline;
      e.style.outline = "2px dashed red";
      setTimeout(() => {
        e.style.outline = previous;
      }, 2000);
      return { ok: true };
    }
    case "scroll":
      e.scrollBy(x, y);
      return { ok: true };
    case "checked":
      return !!e.checked || e.getAttribute("aria-checked") === "true";
  }
  throw new Error("Unsupported element action");
})

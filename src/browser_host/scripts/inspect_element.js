// Describes the element at viewport point (x, y) of the top document, or
// {ok: false} when there is none. The selector is a CSS path that ends at the
// nearest ancestor with an id.
(function (x, y) {
  const cut = (text, limit) => (text.length <= limit ? text : Array.from(text).slice(0, limit).join(""));
  const element = document.elementFromPoint(x, y);
  if (!element) return { ok: false };
  const escape = (value) => (window.CSS && CSS.escape ? CSS.escape(value) : value);
  const parts = [];
  for (let node = element; node && node.nodeType === Node.ELEMENT_NODE; node = node.parentElement) {
    if (node.id) {
      parts.unshift("#" + escape(node.id));
      break;
    }
    let part = node.tagName.toLowerCase();
    const parent = node.parentElement;
    if (parent) {
      const sameTag = Array.from(parent.children).filter((child) => child.tagName === node.tagName);
      if (sameTag.length > 1) part += ":nth-of-type(" + (sameTag.indexOf(node) + 1) + ")";
    }
    parts.unshift(part);
  }
  const rect = element.getBoundingClientRect();
  return {
    ok: true,
    tag: element.tagName.toLowerCase(),
    id: element.id || "",
    classes: Array.from(element.classList),
    selector: parts.join(" > "),
    html: cut(element.outerHTML, 32768),
    text: cut(element.innerText || element.textContent || "", 4096),
    pageURL: String(document.location),
    box: { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
  };
})

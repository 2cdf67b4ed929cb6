// Lists the elements of the document an agent can act on (mode "interactive")
// or every element with a role (mode "full"), walking at most `maxDepth`
// levels below the body. Returns the JSON text of {title, url, tree,
// entries}; each tree line ends with " @e" and the element's ordinal, which
// the host replaces by a reference.
(function (maxDepth, mode) {
  const full = mode === "full";
  const interactive = new Set([
    "button", "link", "textbox", "checkbox", "radio", "combobox", "tab", "menuitem", "option", "switch", "slider",
    "spinbutton",
  ]);
  const landmarks = new Set(["navigation", "main", "banner", "contentinfo", "form", "table", "list", "listitem"]);
  const byTag = {
    BUTTON: "button", TEXTAREA: "textbox", SELECT: "combobox", IMG: "img", NAV: "navigation", MAIN: "main",
    HEADER: "banner", FOOTER: "contentinfo", FORM: "form", TABLE: "table", UL: "list", OL: "list", LI: "listitem",
    H1: "heading", H2: "heading", H3: "heading", H4: "heading", H5: "heading", H6: "heading",
  };
  const inputRoles = {
    submit: "button", button: "button", reset: "button", checkbox: "checkbox", radio: "radio", text: "textbox",
    email: "textbox", password: "textbox", search: "textbox", tel: "textbox", url: "textbox", number: "textbox",
  };
  // Page text may hold lone surrogates; the JSON text must stay readable.
  const wellFormed = (text) => (typeof text.toWellFormed === "function" ? text.toWellFormed() : text);
  const escape = (value) => (window.CSS && CSS.escape ? CSS.escape(value) : value);

  const ownText = (element) => {
    for (const node of element.childNodes) {
      if (node.nodeType === Node.TEXT_NODE && node.nodeValue.trim() !== "") return true;
    }
    return false;
  };
  const roleOf = (element) => {
    const explicit = element.getAttribute("role");
    if (explicit !== null) return explicit.trim().toLowerCase();
    const tag = element.tagName;
    if (tag === "A") {
      if (element.hasAttribute("href")) return "link";
    } else if (tag === "INPUT") {
      const type = (element.getAttribute("type") || "text").toLowerCase();
      if (inputRoles[type]) return inputRoles[type];
    } else if (byTag[tag]) {
      return byTag[tag];
    }
    return full && ownText(element) ? "text" : "";
  };
  const visible = (element) => {
    if (element.getAttribute("aria-hidden") === "true") return false;
    const style = window.getComputedStyle(element);
    if (!style) return false;
    if (style.display === "none" || style.visibility === "hidden" || parseFloat(style.opacity) < 0.01) return false;
    const box = element.getBoundingClientRect();
    return box.width !== 0 && box.height !== 0;
  };
  const textOf = (node) => (node && node.textContent ? node.textContent.trim() : "");
  const nameOf = (element) => {
    const candidates = [
      () => element.getAttribute("aria-label"),
      () => {
        const ids = (element.getAttribute("aria-labelledby") || "").split(/\s+/).filter(Boolean);
        return ids.map((id) => textOf(document.getElementById(id))).join(" ");
      },
      () => (element.labels ? Array.from(element.labels).map(textOf).filter(Boolean).join(" ") : ""),
      () => element.getAttribute("placeholder"),
      () => (["INPUT", "TEXTAREA", "SELECT"].includes(element.tagName) ? element.value : ""),
      () => element.getAttribute("title"),
      () => element.getAttribute("alt"),
      () => element.textContent,
    ];
    let name = "";
    for (const candidate of candidates) {
      const value = candidate();
      if (typeof value === "string" && value.trim() !== "") {
        name = value;
        break;
      }
    }
    name = wellFormed(name.replace(/\s+/g, " ").trim());
    if (name.length > 80) {
      // Cut at 80 code units, never inside a surrogate pair.
      const code = name.charCodeAt(79);
      name = name.slice(0, code >= 0xd800 && code <= 0xdbff ? 79 : 80) + "...";
    }
    return name;
  };
  // The selector of an element is built on the walk down: the path of its
  // parent (from below the body, or from the nearest ancestor with an id)
  // and its own step, "tag" or "tag:nth-of-type(k)" among its siblings.
  const childSteps = (children) => {
    const tags = [];
    const counts = new Map();
    for (const child of children) {
      const tag = child.tagName.toLowerCase();
      tags.push(tag);
      counts.set(tag, (counts.get(tag) || 0) + 1);
    }
    const seen = new Map();
    return tags.map((tag) => {
      if (counts.get(tag) === 1) return tag;
      const position = (seen.get(tag) || 0) + 1;
      seen.set(tag, position);
      return tag + ":nth-of-type(" + position + ")";
    });
  };

  const lines = [];
  const entries = [];
  const walk = (element, depth, path) => {
    if (depth > maxDepth) return;
    if (element.id && element.id.startsWith("__quillmoret-")) return;
    const role = roleOf(element);
    if (role !== "" && (full || interactive.has(role)) && visible(element)) {
      const name = nameOf(element);
      if (name !== "" || landmarks.has(role)) {
        const ordinal = entries.length + 1;
        const selector = element.id ? "#" + escape(element.id) : path;
        entries.push({ role: wellFormed(role), name, selector: wellFormed(selector), ordinal });
        let line = "  ".repeat(depth) + wellFormed(role);
        if (name !== "") line += " '" + name.replace(/'/g, "\\'") + "'";
        lines.push(line + " @e" + ordinal);
      }
    }
    // Below the body (and inside a shadow root) paths start afresh.
    const shadow = !!element.shadowRoot;
    const children = shadow ? element.shadowRoot.children : element.children;
    if (children.length === 0 || depth + 1 > maxDepth) return;
    const prefix = element === document.body || shadow ? "" : element.id ? "#" + escape(element.id) + " > " : path + " > ";
    const steps = childSteps(children);
    for (let i = 0; i < children.length; i++) walk(children[i], depth + 1, prefix + steps[i]);
  };
  if (document.body) walk(document.body, 0, "body");
  return JSON.stringify({
    title: wellFormed(document.title || ""),
    url: wellFormed(String(document.location)),
    tree: lines.join("\n"),
    entries,
  });
})

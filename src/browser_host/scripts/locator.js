// Finds elements by the locator `kind` ("first", "last", "nth", "label",
// "placeholder", "testid", "alt", "title") with the request's params, and
// describes each as {selector, name, role}.
(function (kind, params) {
  const escape = (value) => (window.CSS && CSS.escape ? CSS.escape(value) : value);
  const pathOf = (element) => {
    if (element.id) return "#" + escape(element.id);
    const steps = [];
    for (let node = element; node && node.nodeType === Node.ELEMENT_NODE; node = node.parentElement) {
      let step = node.tagName.toLowerCase();
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((child) => child.tagName === node.tagName);
        if (same.length > 1) step += ":nth-of-type(" + (same.indexOf(node) + 1) + ")";
      }
      steps.unshift(step);
    }
    return steps.join(" > ");
  };
  const describe = (element) => ({
    selector: pathOf(element),
    name: element.getAttribute("aria-label") || element.innerText || element.value || "",
    role: element.getAttribute("role") || element.tagName.toLowerCase(),
  });
  const withAttribute = (attribute, wanted) =>
    Array.from(document.querySelectorAll("*")).filter((element) => element.getAttribute(attribute) === wanted);

  let found = [];
  if (kind === "first" || kind === "last" || kind === "nth") {
    const all = Array.from(document.querySelectorAll(params.selector));
    const index = kind === "first" ? 0 : kind === "last" ? all.length - 1 : params.index;
    if (Number.isInteger(index) && index >= 0 && index < all.length) found = [all[index]];
  } else if (kind === "label") {
    for (const label of document.querySelectorAll("label")) {
      if (!(label.innerText || "").includes(params.label)) continue;
      const control = label.control || label.querySelector("input, select, textarea");
      if (control) found.push(control);
    }
    found = found.concat(withAttribute("aria-label", params.label));
  } else if (kind === "placeholder" || kind === "testid" || kind === "alt" || kind === "title") {
    const attribute = kind === "testid" ? "data-testid" : kind;
    found = withAttribute(attribute, params[kind]);
  } else {
    throw new Error("Unsupported locator");
  }
  return found.map(describe);
})

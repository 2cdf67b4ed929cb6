// Whether the condition of a wait holds now. `type` is one the host checked;
// `value` is the selector, text or URL part it names.
(function (type, value) {
  if (type === "load") return document.readyState === "complete";
  if (type === "selector") return document.querySelector(value) !== null;
  if (type === "text") return (document.body ? document.body.innerText : "").includes(value);
  if (type === "url") return String(document.location).includes(value);
  return false;
})

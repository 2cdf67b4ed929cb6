// Adds a style element holding `css` (a JSON string literal) to the document.
(function (css) {
  const style = document.createElement("style");
  style.textContent = css;
  (document.head || document.documentElement).appendChild(style);
  return true;
})

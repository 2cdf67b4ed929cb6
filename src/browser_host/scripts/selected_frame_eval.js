// Evaluates `expression` in the window of the frame element that `selector`
// matches in the top document. Both arrive as JSON string literals.
(function (selector, expression) {
  const frame = document.querySelector(selector);
  if (!frame || !frame.contentWindow) throw new Error("Selected frame is unavailable");
  return frame.contentWindow.eval(expression);
})

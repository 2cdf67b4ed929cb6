// The centre of the first element matching `selector`, scrolled into the
// middle of the view, in the viewport coordinates of this document.
(function (selector) {
  const element = document.querySelector(selector);
  if (!element) throw new Error("Element not found");
  element.scrollIntoView({ block: "center", inline: "center" });
  const box = element.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) throw new Error("Element is not visible");
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
})

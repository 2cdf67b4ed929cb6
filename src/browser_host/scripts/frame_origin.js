// Where the viewport of the frame element matching `selector` begins in this
// document: the corner of its box inside the border and padding.
(function (selector) {
  const frame = document.querySelector(selector);
  if (!frame) throw new Error("Selected frame is unavailable");
  const box = frame.getBoundingClientRect();
  const style = window.getComputedStyle(frame);
  return {
    x: box.left + frame.clientLeft + (parseFloat(style.paddingLeft) || 0),
    y: box.top + frame.clientTop + (parseFloat(style.paddingTop) || 0),
  };
})

// True when `selector` matches a frame element whose document this page may
// reach (same origin); false for anything else, an invalid selector included.
(function (selector) {
  try {
    const frame = document.querySelector(selector);
    return !!(frame && frame.contentDocument && frame.contentWindow);
  } catch (error) {
    return false;
  }
})

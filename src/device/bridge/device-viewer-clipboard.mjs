// Paste into an iOS simulator from the device viewer. The viewer's web view
// cannot read the Mac's clipboard directly, so the script lets the browser
// produce a paste event on the device screen, hands its text to the bridge
// (which writes the simulator's pasteboard) and then presses Command-V on the
// simulator through the dashboard's own input connection.
//
// installDeviceViewerClipboard runs inside the viewer page: it refers to
// nothing outside its own body.

export function installDeviceViewerClipboard() {
  if (window.__quillmoretDeviceClipboard) return;
  window.__quillmoretDeviceClipboard = true;

  const screenSelector = '[role="application"][aria-label^="Interactive device screen."]';
  const bannerId = "quillmoret-device-paste-error";
  const NativeWebSocket = window.WebSocket;
  let inputSocket = null;
  let pasteChain = Promise.resolve();

  function isInputURL(url) {
    try {
      const parsed = new URL(String(url), location.href);
      const sameOrigin = parsed.host === location.host &&
        (parsed.protocol === "ws:" || parsed.protocol === "wss:");
      return sameOrigin && parsed.pathname === "/vendor/serve-sim/helper/ws" &&
        !!parsed.searchParams.get("device");
    } catch {
      return false;
    }
  }

  function applyEditable() {
    for (const screen of document.querySelectorAll(screenSelector)) {
      if (inputSocket) {
        if (screen.getAttribute("contenteditable") !== "true") screen.setAttribute("contenteditable", "true");
        if (screen.getAttribute("spellcheck") !== "false") screen.setAttribute("spellcheck", "false");
      } else {
        if (screen.hasAttribute("contenteditable")) screen.removeAttribute("contenteditable");
        if (screen.hasAttribute("spellcheck")) screen.removeAttribute("spellcheck");
      }
    }
  }

  function WrappedWebSocket(url, protocols) {
    const socket = protocols === undefined ? new NativeWebSocket(url) : new NativeWebSocket(url, protocols);
    if (isInputURL(url)) {
      inputSocket = socket;
      socket.addEventListener("close", () => {
        if (inputSocket === socket) {
          inputSocket = null;
          applyEditable();
        }
      });
      applyEditable();
    }
    return socket;
  }
  WrappedWebSocket.prototype = NativeWebSocket.prototype;
  for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) {
    Object.defineProperty(WrappedWebSocket, name, { value: NativeWebSocket[name] });
  }
  window.WebSocket = WrappedWebSocket;

  function screenOf(target) {
    return target && target.closest ? target.closest(screenSelector) : null;
  }

  function showError(message) {
    removeError();
    const banner = document.createElement("div");
    banner.id = bannerId;
    banner.setAttribute("role", "alert");
    banner.textContent = "Could not paste into the device. " + message;
    banner.style.cssText = "position:fixed;left:0;right:0;bottom:0;z-index:2147483647;padding:10px 14px;" +
      "background:#7f1d1d;color:#fff;font:13px -apple-system,system-ui,sans-serif;cursor:pointer";
    banner.addEventListener("click", removeError);
    (document.body || document.documentElement).appendChild(banner);
  }

  function removeError() {
    const banner = document.getElementById(bannerId);
    if (banner) banner.remove();
  }

  function currentOpen(socket) {
    if (socket !== inputSocket || socket.readyState !== NativeWebSocket.OPEN) {
      throw new Error("The simulator connection changed. Paste again.");
    }
  }

  const encoder = new TextEncoder();
  function hidFrame(type, usage) {
    const json = encoder.encode(JSON.stringify({ type, usage }));
    const frame = new Uint8Array(json.length + 1);
    frame[0] = 6;
    frame.set(json, 1);
    return frame;
  }

  async function paste(socket, text) {
    currentOpen(socket);
    const params = new URL(socket.url).searchParams;
    const response = await fetch("/viewer/clipboard", {
      method: "POST",
      credentials: "same-origin",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ device: params.get("device"), text }),
    });
    if (!response.ok) {
      let message = "Clipboard transfer failed.";
      try {
        const body = await response.json();
        if (body && typeof body.error === "string" && body.error) message = body.error;
      } catch {}
      throw new Error(message);
    }
    currentOpen(socket);
    socket.send(hidFrame("down", 227));
    socket.send(hidFrame("down", 25));
    socket.send(hidFrame("up", 25));
    socket.send(hidFrame("up", 227));
    removeError();
  }

  function onKey(event) {
    if (!inputSocket || !screenOf(event.target)) return;
    const shortcut = (event.metaKey || event.ctrlKey) && !event.altKey &&
      (event.code === "KeyV" || event.key === "v");
    if (shortcut) event.stopImmediatePropagation();
  }

  function onPaste(event) {
    const screen = screenOf(event.target);
    if (!inputSocket || !screen) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const text = event.clipboardData ? event.clipboardData.getData("text/plain") : "";
    if (!text) return;
    screen.blur();
    screen.focus({ preventScroll: true });
    const socket = inputSocket;
    pasteChain = pasteChain.then(() => paste(socket, text)).catch((error) => {
      showError(error && error.message ? error.message : String(error));
    });
  }

  document.addEventListener("keydown", onKey, true);
  document.addEventListener("keyup", onKey, true);
  document.addEventListener("paste", onPaste, true);
  new MutationObserver(applyEditable).observe(document, { subtree: true, childList: true, attributes: true });
  applyEditable();
}

export const deviceViewerClipboardScript =
  `<script>(${installDeviceViewerClipboard.toString()})();</script>`;

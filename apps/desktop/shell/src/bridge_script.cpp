#include "impl.hpp"

namespace zolva::shell {

// Injected into every page of ours before its own scripts. The object cannot be replaced or
// changed by the page; `__emit` and `__dragDrop` are how the native side reaches the listeners.
const char* const kBridgeScript = R"JS((() => {
  if (window.__zolva) return;
  const channel = window.webkit.messageHandlers.zolva;
  const post = (kind, name, args) => channel.postMessage({ kind, name, args });
  const listeners = new Map();
  const dragHandlers = new Set();
  const deliver = (handlers, value) => {
    for (const h of [...handlers]) {
      try { h(value); } catch (e) { console.error(e); }
    }
  };
  const host = {
    invoke(command, args) {
      const a = args && typeof args === "object" && !Array.isArray(args) ? args : {};
      return post("command", String(command), a);
    },
    listen(event, handler) {
      const key = String(event);
      let set = listeners.get(key);
      if (!set) { set = new Set(); listeners.set(key, set); }
      const h = (payload) => handler(payload);
      set.add(h);
      return () => { set.delete(h); };
    },
    dialog: Object.freeze({
      open(opts) { return post("shell", "dialog.open", opts && typeof opts === "object" ? opts : {}); },
    }),
    window: Object.freeze({
      close() { return post("shell", "window.close", {}); },
      setSize(width, height) { return post("shell", "window.setSize", { width, height }); },
      startDragging() { return post("shell", "window.startDragging", {}); },
    }),
    onDragDrop(handler) {
      const h = (e) => handler(e);
      dragHandlers.add(h);
      return () => { dragHandlers.delete(h); };
    },
  };
  Object.defineProperty(host, "__emit", {
    value(event, payload) { const set = listeners.get(event); if (set) deliver(set, payload); },
  });
  Object.defineProperty(host, "__dragDrop", { value(e) { deliver(dragHandlers, e); } });
  Object.freeze(host);
  Object.defineProperty(window, "__zolva", { value: host, writable: false, configurable: false });
})();)JS";

}  // namespace zolva::shell

// The page's side of the command bridge. The page's world gets window.__CORVANE__; the message
// handler lives in an isolated world of the top frame only, so framed pages cannot reach it.
// The two talk through DOM events whose details are JSON texts.
#include "shell/gtk/gtk_shell.hpp"

namespace shell::gtk {

const char* const bridge_page_script = R"JS((() => {
  if (window.__CORVANE__) return;
  const pending = new Map();
  const handlers = new Map();
  let seq = 0;
  document.addEventListener('corvane:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(String(m.error));
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (typeof cmd !== 'string') { reject('invoke: the command name must be a string'); return; }
      const id = ++seq;
      let text;
      try {
        text = JSON.stringify({ id, cmd, args: args === undefined || args === null ? {} : args });
      } catch (err) { reject('invoke: arguments are not JSON: ' + String(err)); return; }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('corvane:call', { detail: text }));
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
    return invoke('plugin:event|listen', { event }).then((id) => {
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      return id;
    });
  }
  function unlisten(event, id) {
    const m = handlers.get(event);
    if (m) { m.delete(id); if (m.size === 0) handlers.delete(event); }
    return invoke('plugin:event|unlisten', { event, eventId: id }).then(() => undefined);
  }
  function deliver(event, payload) {
    const m = handlers.get(event);
    if (!m) return;
    for (const h of Array.from(m.values())) {
      try { h(payload); } catch (err) { console.error(err); }
    }
  }
  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

const char* const bridge_channel_script = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!h) return;
  const answer = (text) => document.dispatchEvent(new CustomEvent('corvane:reply', { detail: text }));
  // A text too deep for JSON.parse, or no JSON at all, still names its call first, as invoke()
  // writes it; the program's refusal is then answered by that id.
  const idOf = (text) => {
    try { return JSON.parse(text).id; } catch (_) {
      const m = /^\{"id":(-?\d+|"(?:[^"\\]|\\.)*")/.exec(text);
      return m ? JSON.parse(m[1]) : undefined;
    }
  };
  document.addEventListener('corvane:call', (e) => {
    if (typeof e.detail !== 'string') return;
    const id = idOf(e.detail);
    if (id === undefined) return;
    h.postMessage(e.detail).then(
      (reply) => answer(String(reply)),
      (err) => answer(JSON.stringify({ id, ok: false, error: String((err && err.message) || err) })));
  });
})();)JS";

}  // namespace shell::gtk

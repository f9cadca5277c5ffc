// The page's side of the command bridge. The page's world gets window.__CORVANE__; the message
// handler lives in an isolated world of the top frame only, so framed pages cannot reach it.
// The two talk through DOM events whose details are JSON texts: "corvane:call" from the page,
// "corvane:reply" (one call's answer) and "corvane:event" ([name, payload]) to it.
#include "shell/gtk/page_bridge.hpp"

namespace shell::gtk {

// invoke() stores resolve and reject under a fresh id before it dispatches the call, so that even
// an immediate answer finds them; the reply listener removes the entry, and a second answer to
// that id is ignored. listen() files the handler under a local key such as "l1", then ties that
// key to the program's id when the answer comes, or drops the handler if the call is refused.
// unlisten() finds the key through that tie. deliver() walks a copy of the list, so handlers may
// be added or removed meanwhile, and one that throws does not stop the rest. Running the script
// twice changes nothing.
const char* const bridge_page_script = R"JS((() => {
  if (window.__CORVANE__) return;
  const pending = new Map();
  const handlers = new Map();
  // Ids start anywhere, so that an answer meant for the page before a reload matches no call.
  let seq = Math.floor(Math.random() * 2 ** 48);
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
  // The handler is in place before the program hears of the listener: events it sends right
  // after registering (held stream events among them) may arrive before the answer does.
  const localIds = new Map();
  let localSeq = 0;
  function drop(event, key) {
    const m = handlers.get(event);
    if (m) { m.delete(key); if (m.size === 0) handlers.delete(event); }
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
    const key = 'l' + (++localSeq);
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(key, handler);
    return invoke('plugin:event|listen', { event }).then((id) => {
      localIds.set(event + '\u0000' + id, key);
      return id;
    }, (err) => { drop(event, key); throw err; });
  }
  function unlisten(event, id) {
    const k = event + '\u0000' + id;
    if (localIds.has(k)) { drop(event, localIds.get(k)); localIds.delete(k); }
    return invoke('plugin:event|unlisten', { event, eventId: id }).then(() => undefined);
  }
  function deliver(event, payload) {
    const m = handlers.get(event);
    if (!m) return;
    for (const h of Array.from(m.values())) {
      try { h(payload); } catch (err) { console.error(err); }
    }
  }
  document.addEventListener('corvane:event', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (Array.isArray(m) && typeof m[0] === 'string') deliver(m[0], m[1]);
  });
  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// Does nothing where the message handler is absent. A call is posted as its id in JSON, a line
// break and the unchanged text, so id 7 goes out as 7, a line break and {"id":7,...}; JSON escapes
// line breaks inside strings, so the first one ends the id. When parsing fails, the pattern finds
// a number or string id only at the very start, which is why invoke() must keep id as its first
// key. Without an id the call is dropped, as no answer could reach it. deliver() reads a flat
// list: [0, a, 1, b] sends a as an answer, then b as an event.
const char* const bridge_channel_script = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!h) return;
  const answer = (text) => document.dispatchEvent(new CustomEvent('corvane:reply', { detail: text }));
  const event = (text) => document.dispatchEvent(new CustomEvent('corvane:event', { detail: text }));
  // The program's answers and events, a batch at a time: kind (0 answer, 1 event) and JSON text,
  // handed on one by one in the order they came.
  Object.defineProperty(window, '__CORVANE_CHANNEL__', {
    value: Object.freeze({
      deliver(items) {
        for (let i = 0; i + 1 < items.length; i += 2) (items[i] === 0 ? answer : event)(items[i + 1]);
      },
    }),
    writable: false, configurable: false, enumerable: false,
  });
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
    // The answer comes by this id with one of the program's batches.
    h.postMessage(JSON.stringify(id) + '\n' + e.detail);
  });
})();)JS";

}  // namespace shell::gtk

// The page side of the bridge in the web view.
//
// The script message handler lives only in a script world of the shell's
// own (kBridgeWorld), which the page's scripts cannot reach. A relay runs in
// that world in every frame and is the only poster: it adds, from its own
// view of the frame, whether the frame is the top one and the frame's
// origin, so the app learns both from the engine rather than from the page.
// In the page's own world, kInvokeScript defines window.__quorvelerInvoke,
// which hands a call to its frame's relay as a DOM event on the document
// and waits for the answering event. Only scripts that can reach a frame's
// document can call through that frame, and what they claim about
// themselves is never read.
//
// Call event detail: JSON {id, command, args}. Answer event detail: JSON
// {id, ok: true, json: "<the answer's JSON text>"} or {id, ok: false,
// error: "<text>"}. The promise rejects with exactly that text.
#pragma once

#include <string_view>

namespace qvl::shell::gtk {

inline constexpr const char* kBridgeWorld = "quorveler-bridge";
inline constexpr const char* kBridgeHandler = "quorvelerBridge";

inline constexpr std::string_view kRelayScript = R"js((() => {
  const handler = window.webkit.messageHandlers.quorvelerBridge;
  document.addEventListener('quorveler-bridge-call', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== 'number' || typeof call.command !== 'string') return;
    const answer = (fields) => document.dispatchEvent(new CustomEvent('quorveler-bridge-answer',
      { detail: JSON.stringify(Object.assign({ id: call.id }, fields)) }));
    let args;
    try { args = JSON.stringify(call.args === undefined ? {} : call.args); } catch (e) { args = 'null'; }
    handler.postMessage({ command: call.command, args, top: window.top === window, origin: location.origin })
      .then((json) => answer({ ok: true, json: String(json) }),
            (error) => answer({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));
  });
})();)js";

inline constexpr std::string_view kInvokeScript = R"js((() => {
  if (window.__quorvelerInvoke) return;
  const pending = new Map();
  let next = 0;
  document.addEventListener('quorveler-bridge-answer', (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (!answer.ok) { call.reject(answer.error); return; }
    try { call.resolve(JSON.parse(answer.json)); } catch (e) { call.reject('the app answered with malformed JSON'); }
  });
  Object.defineProperty(window, '__quorvelerInvoke', {
    value: (command, args) => new Promise((resolve, reject) => {
      let detail;
      const id = ++next;
      try { detail = JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args }); }
      catch (e) { reject(String(e && e.message || e)); return; }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('quorveler-bridge-call', { detail }));
    }),
  });
})();)js";

}  // namespace qvl::shell::gtk

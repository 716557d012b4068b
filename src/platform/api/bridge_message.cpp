#include "platform/api/bridge_message.h"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "platform/api/invoke_key.h"

namespace platform {

namespace {

const std::string* string_member(const support::Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

support::Result<BridgeRequest> parse_bridge_message(std::string_view json_text, std::string_view invoke_key) {
  auto bad = [] { return support::fail(std::string(kInvalidRequestText)); };
  // The message itself is one flat object of strings.
  if (support::json_nests_deeper_than(json_text, 1)) return bad();
  support::Json msg = support::Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return bad();
  auto* key = string_member(msg, "key");
  if (!key || !invoke_key_matches(invoke_key, *key)) return bad();
  auto* cmd = string_member(msg, "cmd");
  auto* args_text = string_member(msg, "args");
  auto* url = string_member(msg, "url");
  if (!cmd || !args_text || !url) return bad();

  BridgeRequest req{*cmd, support::Json::object(), *url};
  if (support::json_nests_deeper_than(*args_text, kMaxArgsDepth)) return support::fail(std::string(kInvalidArgsText));
  // The parser refuses a lone surrogate escape rather than reading it as U+FFFD.
  auto args = support::Json::parse(*args_text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return support::fail(std::string(kInvalidArgsText));
  if (!args.is_null()) req.args = std::move(args);
  return req;
}

support::Json ok_envelope(support::Json value) {
  support::Json env = support::Json::object();
  env["ok"] = true;
  env["value"] = std::move(value);
  return env;
}

support::Json error_envelope(support::Json error) {
  support::Json env = support::Json::object();
  env["ok"] = false;
  env["error"] = std::move(error);
  return env;
}

std::string envelope_text(const support::Json& envelope) { return support::dump_json(envelope); }

namespace {

// Fills each %NAME% mark of a script template with its value.
std::string fill_script(std::string_view script_template,
                        std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(script_template);
  for (const auto& [mark, value] : values) {
    auto pos = out.find(mark);
    out.replace(pos, mark.size(), value);
  }
  return out;
}

// The events with which the two worlds find each other on the document and
// then talk on the bridge's element.
constexpr std::string_view kChannelNames = R"JS(
  var OFFER = 'tavo-bridge-offer', READY = 'tavo-bridge-ready', BOUND = 'tavo-bridge-bound';
  var REQUEST = 'tavo-bridge-request', ANSWER = 'tavo-bridge-answer';)JS";

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  // Runs in the bridge world: every object here (JSON, the handler, the DOM
  // prototypes) is this world's own, which page scripts never reach. The
  // page's world gets a detached element to talk through: the request's text
  // goes on it one way, the answer's text the other, each with an event. It
  // is handed over as the related target of an event on the document before
  // any page script runs; whichever world's script runs first, the second
  // completes the hand-over, and then neither listens on the document.
  static constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[%HANDLER%];
  if (!channel) return;
  var key = %KEY%;%NAMES%
  var post = channel.postMessage.bind(channel);
  var toJson = JSON.stringify, fromJson = JSON.parse;
  var node = document.createElement('tavo-bridge');
  var bound = false;
  function answer(id, text) {
    node.setAttribute('data-answer', toJson({ id: id, answer: typeof text === 'string' ? text : null }));
    node.dispatchEvent(new Event(ANSWER));
  }
  node.addEventListener(REQUEST, function () {
    var m;
    try { m = fromJson(node.getAttribute('data-request')); } catch (e) { return; }
    if (!m || typeof m !== 'object' || typeof m.id !== 'number') return;
    var id = m.id;
    if (typeof m.cmd !== 'string' || typeof m.args !== 'string') return answer(id, null);
    var sent;
    try {
      sent = post(toJson({ key: key, cmd: m.cmd, args: m.args, url: String(window.location.href) }));
    } catch (e) {
      return answer(id, toJson({ ok: false, error: String(e && e.message ? e.message : e) }));
    }
    // The answer is the envelope's text, carried as the reply's message.
    Promise.resolve(sent).then(function () {
      answer(id, null);
    }, function (e) {
      answer(id, e && typeof e.message === 'string' ? e.message : null);
    });
  });
  function offer() {
    if (!bound) document.dispatchEvent(new MouseEvent(OFFER, { relatedTarget: node }));
  }
  node.addEventListener(BOUND, function () {
    bound = true;
    document.removeEventListener(READY, offer, true);
  });
  document.addEventListener(READY, offer, true);
  offer();
})();
)JS";
  return fill_script(kTemplate, {{"%HANDLER%", support::js_string_literal(std::string(kInvokeHandlerName))},
                                 {"%KEY%", support::js_string_literal(std::string(invoke_key))},
                                 {"%NAMES%", std::string(kChannelNames)}});
}

std::string page_global_script(std::string_view asset_token) {
  // Runs in the page's world before any page script, so what it takes here
  // are the originals: a page that replaces JSON, prototypes or getters later
  // changes nothing on this path. It binds to the first element offered,
  // which can only be the bridge world's: no page script has run yet.
  static constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  if (window.__TAVO__) return;%NAMES%
  var assetBase = %ASSET% + '://localhost/' + %TOKEN% + '/';
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var addListener = uncurry(EventTarget.prototype.addEventListener);
  var removeListener = uncurry(EventTarget.prototype.removeEventListener);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var relatedTarget = uncurry(Object.getOwnPropertyDescriptor(MouseEvent.prototype, 'relatedTarget').get);
  var getAttribute = uncurry(Element.prototype.getAttribute);
  var setAttribute = uncurry(Element.prototype.setAttribute);
  var PlainEvent = Event;
  var toJson = JSON.stringify, fromJson = JSON.parse;
  var encode = encodeURIComponent;
  var logError = console.error.bind(console);
  var Pending = Promise;
  var freeze = Object.freeze;
  var doc = document;
  var node = null;
  var calls = Object.create(null);
  var listeners = Object.create(null);
  var nextId = 0;

  function reason(e) {
    return String(e && e.message ? e.message : e);
  }
  function failed(text) {
    return new Pending(function (resolve, reject) { reject(text); });
  }
  function settle() {
    var m;
    try { m = fromJson(getAttribute(node, 'data-answer')); } catch (e) { return; }
    if (!m || typeof m !== 'object') return;
    var call = calls[m.id];
    if (!call) return;
    delete calls[m.id];
    var reply = null;
    if (typeof m.answer === 'string') {
      try { reply = fromJson(m.answer); } catch (e) { reply = null; }
    }
    if (reply && reply.ok === true) call.resolve(reply.value);
    else if (reply && reply.ok === false) call.reject(reply.error);
    else call.reject('no answer to ' + call.cmd);
  }
  function bind(event) {
    var offered = relatedTarget(event);
    if (node || !offered) return;
    node = offered;
    removeListener(doc, OFFER, bind, true);
    addListener(node, ANSWER, settle);
    dispatch(node, new PlainEvent(BOUND));
  }
  addListener(doc, OFFER, bind, true);
  dispatch(doc, new PlainEvent(READY));

  function invoke(cmd, args) {
    var name = String(cmd);
    var text;
    try {
      // Arguments travel as JSON text: whatever JSON cannot carry fails here,
      // at once, instead of leaving the promise unsettled.
      text = toJson(args === undefined ? {} : args);
    } catch (e) {
      return failed(reason(e));
    }
    if (typeof text !== 'string') return failed('invoke arguments must be JSON');
    if (!node) return failed('no page bridge');
    var id = ++nextId;
    var request = toJson({ id: id, cmd: name, args: text });
    return new Pending(function (resolve, reject) {
      calls[id] = { cmd: name, resolve: resolve, reject: reject };
      setAttribute(node, 'data-request', request);
      dispatch(node, new PlainEvent(REQUEST));
    });
  }
  function convertFileSrc(path) {
    return assetBase + encode(String(path));
  }
  function listen(event, handler) {
    var name = String(event);
    var entry = function (e) { handler(e); };
    var list = listeners[name] || (listeners[name] = []);
    list[list.length] = entry;
    return new Pending(function (resolve) {
      resolve(function () {
        var current = listeners[name] || [];
        var kept = [];
        for (var i = 0; i < current.length; ++i) if (current[i] !== entry) kept[kept.length] = current[i];
        listeners[name] = kept;
      });
    });
  }
  function emit(event, payload) {
    var name = String(event);
    var list = listeners[name] || [];
    for (var i = 0; i < list.length; ++i) {
      try { list[i]({ event: name, payload: payload }); } catch (e) { logError(e); }
    }
  }
  Object.defineProperty(window, '__TAVO__', {
    value: freeze({ invoke: invoke, convertFileSrc: convertFileSrc, listen: listen, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
  return fill_script(kTemplate, {{"%NAMES%", std::string(kChannelNames)},
                                 {"%ASSET%", support::js_string_literal(std::string(kAssetScheme))},
                                 {"%TOKEN%", support::js_string_literal(std::string(asset_token))}});
}

std::string emit_script(std::string_view event, const support::Json& payload) {
  return fmt::format("window.__TAVO__ && window.__TAVO__.__emit({}, {});",
                     support::js_string_literal(std::string(event)), support::dump_json(payload));
}

}  // namespace platform

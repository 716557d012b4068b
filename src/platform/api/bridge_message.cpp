#include "platform/api/bridge_message.h"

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
  if (!cmd || !args_text) return bad();

  BridgeRequest req{*cmd, support::Json::object()};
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

std::string bridge_script(std::string_view invoke_key) {
  // Runs before any page script, so the handler and helpers it captures are
  // the originals; the key never leaves this closure.
  static constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  if (window.__TAVO__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[%HANDLER%];
  if (!channel) return;
  var key = %KEY%;
  var post = channel.postMessage.bind(channel);
  var toJson = JSON.stringify, fromJson = JSON.parse;
  var assetBase = %ASSET% + '://localhost/';
  var listeners = new Map();
  function reason(e) {
    return String(e && e.message ? e.message : e);
  }
  function invoke(cmd, args) {
    var sent;
    try {
      // Arguments travel as JSON text: whatever JSON cannot carry fails here,
      // at once, instead of leaving the promise unsettled.
      var text = toJson(args === undefined ? {} : args);
      if (typeof text !== 'string') throw new TypeError('invoke arguments must be JSON');
      sent = post(toJson({ key: key, cmd: String(cmd), args: text }));
    } catch (e) {
      return Promise.reject(reason(e));
    }
    // The answer is the envelope's text, carried as the reply's message.
    function settle(answer) {
      var reply;
      try {
        reply = fromJson(answer);
      } catch (e) {
        throw 'no answer to ' + String(cmd);
      }
      if (reply && reply.ok === true) return reply.value;
      if (reply && reply.ok === false) throw reply.error;
      throw 'no answer to ' + String(cmd);
    }
    return Promise.resolve(sent).then(function () {
      throw 'no answer to ' + String(cmd);
    }, function (e) {
      if (e && typeof e.message === 'string' && e.message.charAt(0) === '{') return settle(e.message);
      throw reason(e);
    });
  }
  function convertFileSrc(path) {
    return assetBase + encodeURIComponent(String(path));
  }
  function listen(event, handler) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    var entry = function (e) { handler(e); };
    listeners.get(name).add(entry);
    return Promise.resolve(function () {
      var set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }
  function emit(event, payload) {
    var set = listeners.get(String(event));
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try { fn({ event: String(event), payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__TAVO__', {
    value: Object.freeze({ invoke: invoke, convertFileSrc: convertFileSrc, listen: listen, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
  std::string out(kTemplate);
  auto put = [&out](std::string_view mark, const std::string& value) {
    auto pos = out.find(mark);
    out.replace(pos, mark.size(), value);
  };
  put("%HANDLER%", support::js_string_literal(std::string(kInvokeHandlerName)));
  put("%KEY%", support::js_string_literal(std::string(invoke_key)));
  put("%ASSET%", support::js_string_literal(std::string(kAssetScheme)));
  return out;
}

std::string emit_script(std::string_view event, const support::Json& payload) {
  return fmt::format("window.__TAVO__ && window.__TAVO__.__emit({}, {});",
                     support::js_string_literal(std::string(event)), support::dump_json(payload));
}

}  // namespace platform

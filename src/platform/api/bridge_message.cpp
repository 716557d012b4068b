#include "platform/api/bridge_message.h"

#include <fmt/format.h>

#include "platform/api/invoke_key.h"

namespace platform {

support::Result<BridgeRequest> parse_bridge_message(std::string_view json_text, std::string_view invoke_key) {
  auto bad = [] { return support::fail(std::string(kInvalidRequestText)); };
  support::Json msg = support::Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return bad();
  auto key = msg.find("key");
  if (key == msg.end() || !key->is_string() || !invoke_key_matches(invoke_key, key->get_ref<const std::string&>()))
    return bad();
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return bad();
  BridgeRequest req{cmd->get<std::string>(), support::Json::object()};
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) req.args = std::move(*args);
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
  function invoke(cmd, args) {
    var sent;
    try {
      // Arguments travel as JSON: whatever JSON cannot carry fails here, at
      // once, instead of leaving the promise unsettled.
      var plain = args === undefined ? {} : fromJson(toJson(args));
      sent = post({ key: key, cmd: String(cmd), args: plain });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(sent).then(function (reply) {
      if (reply && reply.ok === true) return reply.value;
      if (reply && reply.ok === false) throw reply.error;
      throw 'no answer to ' + String(cmd);
    }, function (e) {
      throw String(e && e.message ? e.message : e);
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

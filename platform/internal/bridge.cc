// The page side of the bridge and the scripts that talk to it.
#include "platform/internal/core.h"

#include "base/json/json.h"

namespace platform::internal {

const std::string& bridge_script() {
  // Top frame only; the call token arrives after the document is committed (token_script) and calls made
  // before then wait for it. Replies come back as {"ok", "value" | "error"} texts.
  static const std::string script = R"JS((function () {
  if (window.top !== window || window.__qelBridge) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qel;
  if (!channel) return;
  var token = typeof window.__qelPendingToken === 'string' ? window.__qelPendingToken : null;
  try { delete window.__qelPendingToken; } catch (e) {}
  var held = [];
  var listeners = Object.create(null);
  var next = 1;
  function send(command, args) {
    var text;
    try {
      text = JSON.stringify({t: token, c: command, a: args === undefined ? {} : args});
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(text).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function call(command, args) {
    if (token !== null) return send(command, args);
    return new Promise(function (go) { held.push(go); }).then(function () { return send(command, args); });
  }
  var bridge = {
    invoke: function (command, args) { return call(String(command), args); },
    listen: function (event, callback) {
      event = String(event);
      return call('event.listen', {event: event}).then(function () {
        var id = next++;
        (listeners[event] = listeners[event] || Object.create(null))[id] = callback;
        return function unlisten() { if (listeners[event]) delete listeners[event][id]; };
      });
    },
    __accept: function (t) {
      token = t;
      var go = held;
      held = [];
      go.forEach(function (f) { f(); });
    },
    __emit: function (event, payload) {
      var set = listeners[event];
      if (!set) return;
      Object.keys(set).forEach(function (id) {
        try { set[id]({event: event, payload: payload}); } catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  };
  Object.defineProperty(window, '__qelBridge',
      {value: Object.freeze(bridge), enumerable: false, configurable: false, writable: false});
})();
)JS";
  return script;
}

std::string json_text(const Json& value) { return json::write(value); }

std::string token_script(const std::string& token) {
  return "(function (t) { var b = window.__qelBridge; if (b) b.__accept(t); else window.__qelPendingToken = t; })(" +
         json_text(token) + ");";
}

std::string event_script(std::string_view event, const Json& payload) {
  return "window.__qelBridge && window.__qelBridge.__emit(" + json_text(std::string(event)) + ", " +
         json_text(payload) + ");";
}

kit::Result<PageCall> parse_page_call(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return kit::error("a page call that does not read: " + parsed.error_text());
  const Json& doc = *parsed;
  if (!doc.is_object()) return kit::error("a page call that is not a JSON object");
  PageCall call;
  auto t = doc.find("t");
  auto c = doc.find("c");
  if (t != doc.end() && t->is_string()) call.token = t->get<std::string>();
  if (c == doc.end() || !c->is_string()) return kit::error("a page call without a command name");
  call.command = c->get<std::string>();
  auto a = doc.find("a");
  call.args = a == doc.end() ? Json::object() : *a;
  return call;
}

}  // namespace platform::internal

#include "webview/bridge_script.hpp"

#include <algorithm>

namespace corvel::webview {
namespace {

constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.@GLOBAL@) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = @TOKEN@;
  var nextHandler = 1;
  var byHandler = new Map();   // handler id -> { event, fn, id }
  var byListener = new Map();  // listener id -> handler id

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ token: token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  }

  function listen(event, fn) {
    var handlerId = nextHandler++;
    var entry = { event: String(event), fn: fn, id: null };
    // Registered before the native side knows it, so no event delivered in between is missed.
    byHandler.set(handlerId, entry);
    return invoke('plugin:event|listen', { event: entry.event, target: { kind: 'Any' }, handler: handlerId })
      .then(function (id) {
        entry.id = id;
        byListener.set(id, handlerId);
        return id;
      }, function (e) {
        byHandler.delete(handlerId);
        throw e;
      });
  }

  function unlisten(event, id) {
    var handlerId = byListener.get(id);
    if (handlerId !== undefined) {
      byHandler.delete(handlerId);
      byListener.delete(id);
    }
    return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  }

  // A batch's records, in order, as { event, payload } (see the native side's batch format): each
  // a kind letter, then fields "<length>:<text>" with lengths in UTF-16 code units.
  function readBatch(text) {
    var items = [];
    var at = 0;
    function field() {
      var colon = text.indexOf(':', at);
      var length = colon < 0 ? NaN : Number(text.slice(at, colon));
      if (!(length >= 0) || colon + 1 + length > text.length) throw new Error('malformed event batch');
      at = colon + 1 + length;
      return text.substr(colon + 1, length);
    }
    while (at < text.length) {
      var kind = text.charAt(at++);
      if (kind === 'j') {
        items.push(JSON.parse(field()));
      } else if (kind === 't') {
        var event = field();
        var key = field();
        var payload = JSON.parse(field());
        payload[key] = field();
        items.push({ event: event, payload: payload });
      } else {
        throw new Error('malformed event batch');
      }
    }
    return items;
  }

  // Hands a batch of events to their handlers, in order. A handler may return a promise to say
  // when the page has taken its event (a terminal that has room again); the answer settles once
  // every such promise has, so the native side sends no more than the page can take. A handler
  // that throws or rejects counts as settled.
  function deliver(text) {
    var batch = readBatch(text);
    var waits = null;
    for (var i = 0; i < batch.length; i++) {
      var item = batch[i];
      byHandler.forEach(function (entry) {
        if (entry.event !== item.event) return;
        try {
          var taken = entry.fn({ event: item.event, id: entry.id, payload: item.payload });
          if (taken && typeof taken.then === 'function') (waits || (waits = [])).push(taken);
        } catch (e) {
          console.error(e);
        }
      });
    }
    if (!waits) return undefined;
    return Promise.allSettled(waits).then(function (outcomes) {
      outcomes.forEach(function (o) {
        if (o.status === 'rejected') console.error(o.reason);
      });
      return undefined;
    });
  }

  Object.defineProperty(window, '@GLOBAL@', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, automation: @AUTOMATION@,
                           __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

constexpr std::string_view kLinkHandler = R"JS((function () {
  'use strict';
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && (n.tagName === 'A' || n.tagName === 'AREA') && n.href) { link = n; break; }
    }
    if (!link) return;
    var newWindow = link.target === '_blank' || e.ctrlKey || e.shiftKey;
    if (!newWindow) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    if (ipc) ipc.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) {
      console.error(err);
    });
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool valid_script_identifier(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string bridge_script(std::string_view global, std::string_view handler, std::string_view token, bool automation) {
  std::string out(kBridge);
  // The global is a script identifier (see valid_script_identifier); the handler and the token are
  // plain identifiers and hex digits, quoted as JS strings.
  replace_all(out, "@GLOBAL@", global);
  replace_all(out, "@HANDLER@", "'" + std::string(handler) + "'");
  replace_all(out, "@TOKEN@", "'" + std::string(token) + "'");
  replace_all(out, "@AUTOMATION@", automation ? "true" : "false");
  return out;
}

std::string_view link_handler_script() {
  return kLinkHandler;
}

std::string init_script_with_bridge(std::string_view init_script, std::string_view global) {
  std::string out = "(function (ipc) {\n";
  out += init_script;
  out += "\n})(window.";
  out += global;
  out += ");";
  return out;
}

std::string deliver_call(std::string_view global, std::string_view batch_argument) {
  const std::string bridge = "window." + std::string(global);
  return "return " + bridge + "&&" + bridge + ".__deliver(" + std::string(batch_argument) + ");";
}

}  // namespace corvel::webview

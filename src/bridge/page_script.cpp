/*
 * Builds the JavaScript that is put into pages: the bridge template with its placeholders filled
 * in, and a link handler used as it stands. In the page, invoke() numbers a call, keeps its
 * promise in `pending` and posts a header line of secret, page token and number, followed by the
 * call as JSON. The answer comes back through the receiver with the same token and number, which
 * find the promise and settle it. Callbacks and channel messages come in the same way but look up
 * a callback number instead. The link handler makes its calls through the same invoke().
 */
#include "bridge/page_script.hpp"

#include "bridge/permissions.hpp"
#include "names.hpp"
#include "bridge/transport.hpp"

namespace ov::bridge {

namespace {

// Everything the script relies on is captured before any page script runs, so
// a page that replaces globals later cannot redirect the bridge's traffic.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'hostBridge')) return;
  var SECRET = '@SECRET@';
  var RECEIVER = '@RECEIVER@';
  // A guest page (the game window) has no message handler to post to: the
  // host never sees, copies or parses what it sends. Its calls are refused
  // here, with the host's own refusal text.
  var GUEST = @GUEST@;
  var REFUSAL = [@REFUSAL_PREFIX@, @REFUSAL_SUFFIX@];
  // The host reads messages only from pages of the built-in files; anything
  // else (an error page in the launcher window) would never hear back.
  var LOCAL_ORIGIN = @LOCAL_ORIGIN@;
  var here = window.location;
  var MAX_MESSAGE = @MAX_MESSAGE@;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var stringify = JSON.stringify;
  var MapCtor = Map;
  var PromiseCtor = Promise;
  var StringCtor = String;
  var random = crypto.getRandomValues.bind(crypto);
  var consoleError = console.error.bind(console);
  var post = GUEST ? null : @POSTER@;

  function randomWord() {
    var word = new Uint32Array(1);
    random(word);
    return word[0];
  }
  var pageToken = '';
  for (var i = 0; i < 4; i++) pageToken += ('00000000' + randomWord().toString(16)).slice(-8);

  var callbacks = new MapCtor();   // number -> {fn, once}
  var channels = new MapCtor();    // callback number -> {next, held}
  var pending = new MapCtor();     // call number -> {resolve, reject, listen}
  var listeners = new MapCtor();   // event + '\u0000' + listener id -> callback number
  var nextCall = 1;

  function transformCallback(fn, once) {
    var id;
    do { id = randomWord(); } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
    channels.delete(id);
  }

  function runCallback(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      if (typeof entry.fn === 'function') entry.fn(value);
    } catch (e) {
      consoleError(e);
    }
  }

  // Channel messages may arrive in any order; hand them over by index and
  // release the callback after the end has been handed over.
  function channelMessage(id, value) {
    if (!callbacks.has(id) || value === null || typeof value !== 'object') return;
    var index = value.index;
    if (typeof index !== 'number' || index < 0 || index % 1 !== 0) return;
    var state = channels.get(id);
    if (!state) { state = { next: 0, held: new MapCtor() }; channels.set(id, state); }
    if (index < state.next) return;
    state.held.set(index, value);
    while (state.held.has(state.next)) {
      var message = state.held.get(state.next);
      state.held.delete(state.next);
      state.next++;
      runCallback(id, message);
      if (Object.prototype.hasOwnProperty.call(message, 'end')) {
        unregisterCallback(id);
        return;
      }
    }
  }

  function receive(page, kind, id, value) {
    if (page !== pageToken) return;
    if (kind === 0 || kind === 1) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (kind === 0) {
        if (call.listen && typeof value === 'number') {
          listeners.set(call.listen.event + '\u0000' + value, call.listen.handler);
        }
        call.resolve(value);
      } else {
        call.reject(value);
      }
    } else if (kind === 2) {
      runCallback(id, value);
    } else if (kind === 3) {
      channelMessage(id, value);
    }
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new PromiseCtor(function (resolve, reject) {
      if (GUEST || here.protocol + '//' + here.host !== LOCAL_ORIGIN) {
        reject(REFUSAL[0] + StringCtor(cmd) + REFUSAL[1]);
        return;
      }
      if (!post) { reject('the host bridge is not available in this page'); return; }
      var text;
      try {
        text = stringify({ cmd: StringCtor(cmd), args: args });
      } catch (e) {
        reject(StringCtor(e));
        return;
      }
      if (text === undefined || text.length > MAX_MESSAGE) {
        reject('invalid args for command ' + StringCtor(cmd));
        return;
      }
      var id = nextCall;
      nextCall = nextCall >= 0xFFFFFFFF ? 1 : nextCall + 1;
      var listen = null;
      if (cmd === 'plugin:event|listen' && args && typeof args.handler === 'number') {
        listen = { event: StringCtor(args.event), handler: args.handler };
      }
      pending.set(id, { resolve: resolve, reject: reject, listen: listen });
      try {
        post(SECRET + ':' + pageToken + ':' + id + '\n' + text);
      } catch (e) {
        pending.delete(id);
        reject(StringCtor(e));
      }
    });
  }

  function unregisterListener(event, eventId) {
    var key = StringCtor(event) + '\u0000' + eventId;
    var id = listeners.get(key);
    if (id === undefined) return;
    listeners.delete(key);
    unregisterCallback(id);
  }

  function define(name, value) {
    defineProperty(window, name, { value: value, writable: false, configurable: false, enumerable: false });
  }
  define(RECEIVER, receive);
  define('hostBridge', freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback
  }));
  define('hostEventRegistry', freeze({ unregisterListener: unregisterListener }));
})();
)JS";

// Does nothing where window.hostBridge is missing, as in a frame. The click handler takes the
// innermost link on the event's path, so a click on an image inside a link counts, and it reads
// href.baseVal for SVG links, whose href is an object. The tests that give up all come before
// preventDefault(), so a plain click on a link without a target, or a link with a scheme not in
// SCHEMES, keeps the browser's own behaviour. A refused or failed call is dropped without a
// message.
constexpr std::string_view kLinkScript = R"JS((function () {
  'use strict';
  var bridge = window.hostBridge;
  if (!bridge) return;
  var invoke = bridge.invoke;
  var URLCtor = URL;
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

  function nearestLink(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && node.localName === 'a') return node;
    }
    return null;
  }

  // Bubble phase on the window, so that a page handler that cancels the
  // click runs first and wins.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = nearestLink(event);
    if (!link) return;
    var address = link.href;
    if (typeof address !== 'string') address = address && address.baseVal;
    if (!address) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URLCtor(address, document.baseURI); } catch (e) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

// Replaces each `key` in `text` by `value`, pasted as it is. The search resumes behind the pasted
// value, so a value that contains the key is not expanded again: with key "@X@" and value "12",
// "a@X@b" becomes "a12b" and the search goes on at 3. The key must not be empty, as an empty one
// is found at every position and the loop would not end.
std::string fill(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// Fills the bridge template for one kind of page. Each value has to suit its place in the script:
// `secret` lands between single quotes, so it may hold no quote, backslash or line break, while
// `message_poster` is pasted as a JavaScript expression. Each pass also searches the values pasted
// before it, so no value may contain a placeholder that is filled later.
std::string page_script(std::string_view secret, bool guest, std::string_view message_poster) {
  std::string s(kBridgeScript);
  s = fill(std::move(s), "@SECRET@", secret);
  s = fill(std::move(s), "@GUEST@", guest ? "true" : "false");
  // The refusal texts and the origin stand unquoted in the template, so they go in as JSON
  // strings, which bring their own quotes and escapes.
  s = fill(std::move(s), "@REFUSAL_PREFIX@", to_script_json(std::string(kRefusalPrefix)));
  s = fill(std::move(s), "@REFUSAL_SUFFIX@", to_script_json(std::string(kRefusalSuffix)));
  s = fill(std::move(s), "@LOCAL_ORIGIN@",
           to_script_json(std::string(kBuiltinOrigin)));
  s = fill(std::move(s), "@RECEIVER@", kPageReceiver);
  s = fill(std::move(s), "@POSTER@", message_poster);
  // Characters of the posted text; the host refuses larger messages anyway.
  s = fill(std::move(s), "@MAX_MESSAGE@", std::to_string(kMaxMessageBytes / 4));
  // The size limit is compared with a count of UTF-16 units, each at most three bytes in UTF-8. A
  // text at a quarter of kMaxMessageBytes therefore takes three quarters of it at most, which
  // leaves room for the header line.
  return s;
}

}  // namespace

// The poster expression is evaluated once, as the script starts, and its result is called with the
// whole message text. If it yields null, invoke() rejects each call.
std::string bridge_page_script(std::string_view secret, std::string_view message_poster) {
  return page_script(secret, false, message_poster);
}

// invoke() rejects on GUEST before it looks at `post`, but the poster's place still needs an
// expression for the script to parse, hence "null".
std::string guest_page_script() { return page_script("", true, "null"); }

std::string link_page_script() { return std::string(kLinkScript); }

}  // namespace ov::bridge

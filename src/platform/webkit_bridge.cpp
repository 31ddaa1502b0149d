#include "platform/webkit_bridge.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/json_writer.h"
#include "platform/main_thread.h"
#include "platform/page_scheme.h"

namespace morrowen {

namespace {

constexpr const char* kHandlerName = "morrowen";

// The page sees only invoke and listen. Events arrive through a function the shell calls by name;
// listeners are kept here and announced to the shell (which checks the page may listen at all).
//
// Every frame of the page can post to the message handler, but this script runs in the top frame
// alone, and every message it sends carries the key the shell put into it (in place of @KEY@). The
// key lives only in this closure: a frame inside the page, which has no bridge of its own and cannot
// reach into the page, cannot send it, and the shell refuses whatever comes without it.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__MORROWEN_BRIDGE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.morrowen) return;
  const channel = window.webkit.messageHandlers.morrowen;
  const post = channel.postMessage.bind(channel);
  const key = '@KEY@';
  const listeners = new Map();
  let nextId = 1;

  function reason(e) {
    if (typeof e === 'string') return e;
    if (e !== null && typeof e === 'object' && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(name, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { key, cmd: String(name), bytes: Array.from(view) };
    } else {
      message = { key, cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) };
    }
    return post(message).then(
        (answer) => JSON.parse(answer),
        (e) => { throw reason(e); });
  }

  function listen(name, handler) {
    const event = String(name);
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) { set = new Map(); listeners.set(event, set); }
    set.set(id, handler);
    return invoke('plugin:event|listen', { event, handler: id }).then(() => () => {
      const s = listeners.get(event);
      if (s && s.delete(id)) invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    }, (e) => { set.delete(id); throw e; });
  }

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  Object.defineProperty(window, '__MORROWEN_BRIDGE__', {
    value: Object.freeze({ invoke, listen }), enumerable: false, configurable: false, writable: false,
  });
  Object.defineProperty(window, '__MORROWEN_DELIVER__', {
    value: deliver, enumerable: false, configurable: false, writable: false,
  });
})();)JS";

constexpr const char* kNotOurPage = "the bridge answers only Morrowen's own page";

struct Installed {
  WebKitWebView* view;
  std::string label;
  std::string key;
  BridgeHandler handler;
};

// A fresh key for one view's bridge script: 128 random bits in hexadecimal.
std::string new_bridge_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // the kernel always has random bytes for this
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A string property read with its length, so that a NUL inside it stays part of it.
std::string string_property(JSCValue* object, const char* name, bool* present) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  *present = v && jsc_value_is_string(v);
  if (*present) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data) out.assign(data, size);
    g_bytes_unref(bytes);
  }
  if (v) g_object_unref(v);
  return out;
}

// WebKit takes error texts as C strings: a NUL inside one is written as \u0000 rather than ending it.
std::string without_nul(std::string text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 6))
    text.replace(at, 1, "\\u0000");
  return text;
}

// The byte payload: an array of integers 0..255.
bool bytes_property(JSCValue* object, std::vector<std::uint8_t>* out) {
  JSCValue* v = jsc_value_object_get_property(object, "bytes");
  bool ok = v && jsc_value_is_array(v);
  if (ok) {
    JSCValue* len = jsc_value_object_get_property(v, "length");
    const std::int32_t n = jsc_value_to_int32(len);
    g_object_unref(len);
    for (std::int32_t i = 0; ok && i < n; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(v, static_cast<guint>(i));
      const std::int32_t b = jsc_value_to_int32(item);
      ok = jsc_value_is_number(item) && b >= 0 && b <= 255;
      g_object_unref(item);
      out->push_back(static_cast<std::uint8_t>(b));
    }
  }
  if (v) g_object_unref(v);
  return ok;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* installed = static_cast<Installed*>(data);
  auto answer = std::make_shared<BridgeReply>(reply, jsc_value_get_context(message));
  if (!is_page_origin(webkit_web_view_get_uri(installed->view)) || !jsc_value_is_object(message)) {
    answer->reject(kNotOurPage);
    return TRUE;
  }
  bool has_key = false;
  if (string_property(message, "key", &has_key) != installed->key || !has_key) {
    answer->reject(kNotOurPage);
    return TRUE;
  }
  bool has_name = false;
  bool has_args = false;
  BridgeCall call;
  call.window_label = installed->label;
  call.name = string_property(message, "cmd", &has_name);
  std::string args = string_property(message, "args", &has_args);
  std::vector<std::uint8_t> bytes;
  if (!has_name || (!has_args && !bytes_property(message, &bytes))) {
    answer->reject("malformed bridge message");
    return TRUE;
  }
  if (has_args) call.args = std::move(args);
  else call.args = std::move(bytes);
  call.reply = std::move(answer);
  installed->handler(std::move(call));
  return TRUE;
}

}  // namespace

BridgeReply::BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

BridgeReply::~BridgeReply() {
  // The last holder may be any thread; WebKit objects are touched on the main thread only.
  const bool answered = done_.exchange(true);
  post_to_main([reply = reply_, context = context_, answered]() {
    // Dropped unanswered: the page must not wait for ever.
    if (!answered) webkit_script_message_reply_return_error_message(reply, "the call was dropped");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void BridgeReply::resolve(std::string json) { finish(true, std::move(json)); }
void BridgeReply::reject(std::string text) { finish(false, std::move(text)); }

void BridgeReply::finish(bool ok, std::string text) {
  if (done_.exchange(true)) return;
  // Keep this reply alive until the main thread has used it.
  auto* self_reply = webkit_script_message_reply_ref(reply_);
  auto* context = JSC_CONTEXT(g_object_ref(context_));
  post_to_main([self_reply, context, ok, text = std::move(text)]() {
    if (ok) {
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(self_reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(self_reply, without_nul(text).c_str());
    }
    webkit_script_message_reply_unref(self_reply);
    g_object_unref(context);
  });
}

std::string bridge_script(const std::string& key) {
  std::string script = kBridgeScript;
  const std::string_view mark = "@KEY@";
  script.replace(script.find(mark), mark.size(), key);
  return script;
}

void install_bridge(WebKitWebView* view, std::string label, BridgeHandler handler) {
  std::string key = new_bridge_key();
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  auto* installed = new Installed{view, std::move(label), std::move(key), std::move(handler)};
  g_signal_connect_data(ucm, "script-message-with-reply-received::morrowen", G_CALLBACK(on_message), installed,
                        [](gpointer p, GClosure*) { delete static_cast<Installed*>(p); }, GConnectFlags(0));
}

void emit_to_view(WebKitWebView* view, std::string_view event) {
  std::string script = "window.__MORROWEN_DELIVER__ && window.__MORROWEN_DELIVER__(";
  script += json_string(event);
  script += ", null);";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace morrowen

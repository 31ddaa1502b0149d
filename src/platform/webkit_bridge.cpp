#include "platform/webkit_bridge.h"

#include "core/json_writer.h"
#include "platform/main_thread.h"
#include "platform/page_scheme.h"

namespace morrowen {

namespace {

constexpr const char* kHandlerName = "morrowen";

// The page sees only invoke and listen. Events arrive through a function the shell calls by name;
// listeners are kept here and announced to the shell (which checks the page may listen at all).
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__MORROWEN_BRIDGE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.morrowen) return;
  const channel = window.webkit.messageHandlers.morrowen;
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
      message = { cmd: String(name), bytes: Array.from(view) };
    } else {
      message = { cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) };
    }
    return channel.postMessage(message).then(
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

struct Installed {
  WebKitWebView* view;
  std::string label;
  BridgeHandler handler;
};

std::string string_property(JSCValue* object, const char* name, bool* present) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  *present = v && jsc_value_is_string(v);
  if (*present) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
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
  if (!is_page_origin(webkit_web_view_get_uri(installed->view))) {
    answer->reject("the bridge answers only Morrowen's own page");
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    answer->reject("malformed bridge message");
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
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(self_reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(self_reply, text.c_str());
    }
    webkit_script_message_reply_unref(self_reply);
    g_object_unref(context);
  });
}

const char* bridge_script() { return kBridgeScript; }

void install_bridge(WebKitWebView* view, std::string label, BridgeHandler handler) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  auto* installed = new Installed{view, std::move(label), std::move(handler)};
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

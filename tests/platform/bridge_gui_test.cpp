// The page scheme and the bridge in a real web view (needs a display: CTest runs it under Xvfb).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json_writer.h"
#include "platform/app_manifest.h"
#include "platform/page_assets.h"
#include "platform/page_scheme.h"
#include "platform/webkit_bridge.h"
#include "main_loop.h"

namespace morrowen {
namespace {

class WebViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    manifest_ = std::make_unique<AppManifest>(generate_app_context(page_assets()));
    context_ = webkit_web_context_new_ephemeral();
    register_page_scheme(context_, *manifest_);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         webkit_user_content_manager_new(), nullptr));
    g_object_ref_sink(view_);
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       if (ev == WEBKIT_LOAD_FINISHED) static_cast<WebViewTest*>(self)->loaded_ = true;
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) -> gboolean {
                       static_cast<WebViewTest*>(self)->load_error_ = error->message;
                       ++static_cast<WebViewTest*>(self)->failures_;
                       // Handled here: WebKit's own error page would be one more load, racing the next.
                       return TRUE;
                     }),
                     this);
  }

  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(context_);
  }

  void load(const std::string& uri) {
    loaded_ = false;
    load_error_.clear();
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(spin_until([&] { return loaded_; }));
  }

  // Runs an async function body in the page and answers its awaited result as JSON.
  std::string run_js(const std::string& body) {
    struct Out {
      bool done = false;
      std::string json;
    } out;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          if (v) {
            char* j = jsc_value_to_json(v, 0);
            o->json = j ? j : "undefined";
            g_free(j);
            g_object_unref(v);
          } else {
            o->json = std::string("ERROR ") + (error ? error->message : "");
            if (error) g_error_free(error);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; })) << body;
    return out.json;
  }

  std::unique_ptr<AppManifest> manifest_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
  std::string load_error_;
  int failures_ = 0;
};

TEST_F(WebViewTest, SchemeServesIndexWithThePolicyAndTheScriptHash) {
  load(page_url("index.html"));
  EXPECT_TRUE(load_error_.empty()) << load_error_;
  // The policy in force is the one sent as a header: an inline script is refused and the report
  // carries the whole policy, script hash included.
  const std::string csp = run_js(
      "const seen = new Promise(r => document.addEventListener('securitypolicyviolation',"
      " e => r(e.originalPolicy), {once: true}));"
      "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
      "document.body.appendChild(s);"
      "return [await seen, typeof window.__inline, document.querySelectorAll('meta[http-equiv]').length];");
  EXPECT_EQ(csp, "[\"" + manifest_->served_csp() + "\",\"undefined\",0]");
  for (const char* hash : page_assets().script_hashes) EXPECT_NE(csp.find(hash), std::string::npos) << csp;
  EXPECT_STREQ(webkit_uri_response_get_mime_type(
                   webkit_web_resource_get_response(webkit_web_view_get_main_resource(view_))),
               "text/html");
  if (page_assets().placeholder) GTEST_SKIP() << "the page was not built: placeholder";
  // The document's references name the other two files, and both load under the policy.
  const std::string refs = run_js(
      "return [...document.querySelectorAll('script[src], link[href]')]"
      ".map(e => new URL(e.src || e.href).pathname).sort();");
  std::vector<std::string> keys;
  for (const auto& a : page_assets().table)
    if (std::string(a.key) != "/index.html") keys.push_back(a.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(refs, "[\"" + keys.at(0) + "\",\"" + keys.at(1) + "\"]");
  const std::string sheets = run_js("return document.styleSheets.length;");
  EXPECT_EQ(sheets, "1");
}

TEST_F(WebViewTest, SchemeAnswersNotFoundForAnythingElse) {
  for (const char* uri : {"morrowen://localhost/nope.html", "morrowen://localhost/", "morrowen://elsewhere/index.html",
                          "morrowen://localhost/assets/"}) {
    const int before = failures_;
    webkit_web_view_load_uri(view_, uri);
    EXPECT_TRUE(spin_until([&] { return failures_ > before; })) << uri;
  }
}

// The policy in force on the page: pictures from data: URLs load; pictures and requests for any
// other origin are refused by the policy (a violation of img-src or connect-src).
TEST_F(WebViewTest, DataUrlPicturesLoadAndOtherOriginsAreRefused) {
  load(page_url("index.html"));
  const std::string outcome = run_js(
      "const violations = [];"
      "document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));"
      "const picture = src => new Promise(r => { const i = new Image();"
      "  i.onload = () => r('load'); i.onerror = () => r('error'); i.src = src; document.body.appendChild(i); });"
      "const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';"
      "const results = [await picture(png), await picture('http://127.0.0.1:9/x.png'),"
      "  await picture('https://example.invalid/x.png')];"
      "results.push(await fetch('http://127.0.0.1:9/').then(() => 'fetched', () => 'refused'));"
      "await new Promise(r => setTimeout(r, 100));"
      "return [results, violations.sort()];");
  EXPECT_EQ(outcome, R"([["load","error","error","refused"],["connect-src","img-src","img-src"]])");
}

// The page's policy forbids frames of any origin, its own included.
TEST_F(WebViewTest, ThePolicyRefusesFrames) {
  load(page_url("index.html"));
  const std::string outcome = run_js(
      "const violations = [];"
      "document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective + ' ' + e.blockedURI));"
      "for (const src of ['morrowen://localhost/index.html', 'data:text/html,<p>x</p>']) {"
      "  const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }"
      "const deadline = Date.now() + 10000;"
      "while (violations.length < 2 && Date.now() < deadline) await new Promise(r => setTimeout(r, 20));"
      "return violations.sort();");
  EXPECT_EQ(outcome, R"(["frame-src data","frame-src morrowen://localhost/index.html"])");
}

class BridgeTest : public WebViewTest {
 protected:
  void SetUp() override {
    WebViewTest::SetUp();
    install_bridge(view_, "main", [this](BridgeCall call) { calls_.push_back(handle(std::move(call))); });
  }

  std::string handle(BridgeCall call) {
    std::string seen = call.window_label + " " + call.name;
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.args)) {
      seen += " bytes:" + std::to_string(bytes->size());
      call.reply->resolve(std::to_string(bytes->size()));
    } else if (call.name == "echo" || call.name == "plugin:event|listen" || call.name == "plugin:event|unlisten") {
      call.reply->resolve(std::get<std::string>(call.args));
    } else if (call.name == "fail") {
      call.reply->reject("boom \u201cquoted\u201d");
    } else if (call.name == "late") {
      // Answered from another thread, as the commands do.
      std::thread([reply = call.reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply->resolve("[1,2]");
      }).detach();
    } else if (call.name.rfind("name?", 0) == 0) {
      // The name as it arrived, byte for byte.
      call.reply->resolve(json_string(call.name));
    } else if (call.name.rfind("refuse?", 0) == 0) {
      call.reply->reject("Command " + call.name + " not found");
    } else if (call.name == "twice") {
      call.reply->resolve("1");
      call.reply->resolve("2");
    }
    // any other name: dropped unanswered
    return seen;
  }

  std::vector<std::string> calls_;
};

TEST_F(BridgeTest, InvokeResolvesWithTheParsedAnswerAndRejectsWithTheText) {
  load(page_url("index.html"));
  const struct {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      // (the object's keys are read one by one: the order in which a result object comes back out of
      // the page is not fixed)
      {"answer parsed", "const v = await window.__MORROWEN_BRIDGE__.invoke('echo', {a: 1, s: 'x/ü'});"
                        "return [Object.keys(v).length, v.a, v.s];",
       R"([2,1,"x/ü"])"},
      {"no args means {}", "return await window.__MORROWEN_BRIDGE__.invoke('echo');", "{}"},
      {"rejection is the text", "try { await window.__MORROWEN_BRIDGE__.invoke('fail', {}); return 'resolved'; }"
                                " catch (e) { return typeof e + ':' + e; }",
       "\"string:boom \u201cquoted\u201d\""},
      {"answer from another thread", "return await window.__MORROWEN_BRIDGE__.invoke('late', {});", "[1,2]"},
      {"first answer wins", "return await window.__MORROWEN_BRIDGE__.invoke('twice', {});", "1"},
      {"bytes payload", "return await window.__MORROWEN_BRIDGE__.invoke('bytes', new Uint8Array([1, 2, 255]));", "3"},
      {"unanswered call is rejected", "try { await window.__MORROWEN_BRIDGE__.invoke('drop', {}); return 'resolved'; }"
                                      " catch (e) { return typeof e; }",
       "\"string\""},
      {"bridge cannot be replaced",
       "try { window.__MORROWEN_BRIDGE__ = null; } catch (e) {} return typeof window.__MORROWEN_BRIDGE__.invoke;",
       "\"function\""},
  };
  for (const auto& c : cases) EXPECT_EQ(run_js(c.body), c.want) << c.name;
  // (the page's own start-up calls arrive too)
  EXPECT_NE(std::find(calls_.begin(), calls_.end(), "main bytes bytes:3"), calls_.end());
}

// A name is read with its length: a NUL inside it does not cut it short, and a rejection text that
// carries such a name shows the NUL as \u0000 instead of ending there.
TEST_F(BridgeTest, NamesWithANulArriveWhole) {
  load(page_url("index.html"));
  EXPECT_EQ(run_js("const n = await window.__MORROWEN_BRIDGE__.invoke('name?\\u0000zzz', {});"
                   "return [n.length, n === 'name?\\u0000zzz'];"),
            "[9,true]");
  EXPECT_EQ(run_js("try { await window.__MORROWEN_BRIDGE__.invoke('refuse?\\u0000zzz', {}); return 'resolved'; }"
                   " catch (e) { return e; }"),
            R"("Command refuse?\\u0000zzz not found")");
  EXPECT_NE(std::find(calls_.begin(), calls_.end(), std::string("main name?\0zzz", 14)), calls_.end());
}

// Only the page itself may call: a frame inside it (here a sandboxed one, of origin "null") that
// posts to the message handler directly is refused, and nothing reaches the shell.
TEST_F(BridgeTest, AFrameInsideThePageIsRefused) {
  loaded_ = false;
  webkit_web_view_load_html(
      view_,
      "<script>window.__heard = new Promise(r => addEventListener('message', e => r(e.data)));</script>"
      "<iframe sandbox='allow-scripts' srcdoc=\"<script>"
      "window.webkit.messageHandlers.morrowen.postMessage({cmd: 'echo', args: '{}'}).then("
      "v => parent.postMessage('answered ' + v, '*'), e => parent.postMessage('refused: ' + e.message, '*'));"
      "</script>\"></iframe>",
      "morrowen://localhost/index.html");
  ASSERT_TRUE(spin_until([&] { return loaded_; }));
  EXPECT_EQ(run_js("return await window.__heard;"), "\"refused: the bridge answers only Morrowen's own page\"");
  EXPECT_TRUE(calls_.empty());
  // The page itself still gets through.
  EXPECT_EQ(run_js("return await window.__MORROWEN_BRIDGE__.invoke('echo', {a: 1});"), R"({"a":1})");
}

TEST_F(BridgeTest, EventsReachEveryListenerWithNullUntilUnlistened) {
  load(page_url("index.html"));
  EXPECT_EQ(run_js("window.__got = [];"
                   "window.__un1 = await window.__MORROWEN_BRIDGE__.listen('moments-changed', p => __got.push(['a', p]));"
                   "await window.__MORROWEN_BRIDGE__.listen('moments-changed', p => __got.push(['b', p]));"
                   "await window.__MORROWEN_BRIDGE__.listen('quick-snapshot', p => __got.push(['q', p]));"
                   "return typeof window.__un1;"),
            "\"function\"");
  emit_to_view(view_, "moments-changed");
  EXPECT_EQ(run_js("await new Promise(r => setTimeout(r, 50)); return __got;"),
            R"([["a",null],["b",null]])");
  run_js("window.__un1(); __got.length = 0;");
  emit_to_view(view_, "moments-changed");
  emit_to_view(view_, "quick-snapshot");
  EXPECT_EQ(run_js("await new Promise(r => setTimeout(r, 50)); return __got;"), R"([["b",null],["q",null]])");
}

TEST_F(BridgeTest, APageOfAnotherOriginIsRefused) {
  loaded_ = false;
  webkit_web_view_load_html(view_, "<p>elsewhere</p>", "http://example.invalid/");
  ASSERT_TRUE(spin_until([&] { return loaded_; }));
  EXPECT_EQ(run_js("try { await window.__MORROWEN_BRIDGE__.invoke('echo', {}); return 'resolved'; }"
                   " catch (e) { return String(e); }"),
            "\"the bridge answers only Morrowen's own page\"");
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace morrowen

#pragma once
// The page's bridge: `window.__MORROWEN_BRIDGE__` with `invoke(name, args) → Promise` and
// `listen(name, handler) → Promise<unlisten>`, injected as a user script at document start. Calls
// travel as script messages with a reply; answers are given on the main thread.

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morrowen {

// The one answer to a page call. Callable from any thread; the first answer wins, later ones are
// ignored. An unanswered reply rejects the page's call when it is dropped.
class BridgeReply {
 public:
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~BridgeReply();
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;

  // Resolves the page's promise with the parsed `json` text.
  void resolve(std::string json);
  // Rejects the page's promise with `text` (a string).
  void reject(std::string text);

 private:
  void finish(bool ok, std::string text);
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

struct BridgeCall {
  std::string window_label;
  std::string name;
  std::variant<std::string, std::vector<std::uint8_t>> args;  // JSON text, or a byte payload
  std::shared_ptr<BridgeReply> reply;
};

using BridgeHandler = std::function<void(BridgeCall)>;

// The user script that defines the bridge object, carrying `key` (exposed for tests).
std::string bridge_script(const std::string& key);

// Installs the bridge into `view` (whose user content manager must be its own) for the window
// `label`. Only the top frame of a page on the page origin is answered: calls from a page elsewhere,
// and messages from frames inside the page (which lack the key of the view's bridge script), are
// rejected.
void install_bridge(WebKitWebView* view, std::string label, BridgeHandler handler);

// Delivers `event` with the payload null to every listener of the view's page.
void emit_to_view(WebKitWebView* view, std::string_view event);

}  // namespace morrowen

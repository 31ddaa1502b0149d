#pragma once
// A front-application probe that answers what the test tells it to.

#include <optional>
#include <string>
#include <vector>

#include "core/front_app.h"

namespace morrowen::testing {

class FakeFrontApp final : public FrontAppProbe {
 public:
  // front: the answer to {"front"}; info: the answer to {"info", "-only", "name", front}.
  std::optional<std::string> front = "0x1";
  std::optional<std::string> info;
  std::vector<std::vector<std::string>> calls;

  void answer_name(const std::string& name) { info = "\"name\"=\"" + name + "\""; }

  std::optional<std::string> run_lsappinfo(const std::vector<std::string>& args) override {
    calls.push_back(args);
    if (args.size() == 1 && args[0] == "front") return front;
    if (args.size() == 4 && args[0] == "info" && front && args[3] == *front) return info;
    return std::nullopt;
  }
};

}  // namespace morrowen::testing

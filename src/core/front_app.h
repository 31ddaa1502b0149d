#pragma once
// Naming the application in front when a moment's changes are attributed.
//
// The probe answers two questions, in the shape of a command-line query tool:
//   run_lsappinfo({"front"})                         → an identifier of the application in front
//   run_lsappinfo({"info", "-only", "name", id})     → a text whose part after its last "=" is that
//                                                      application's name, possibly in double quotes
// Each answer is trimmed of white space at both ends; none means "could not answer". The platform
// implements it (src/platform/x11_front_app.h); tests pass a fake. App::front_app null = no probe:
// every change is attributed to no application.
//
// Called on blocking-pool threads while `db` is held; implementations must be callable from any
// thread and must not block for long.

#include <optional>
#include <string>
#include <vector>

namespace morrowen {

class FrontAppProbe {
 public:
  virtual ~FrontAppProbe() = default;
  virtual std::optional<std::string> run_lsappinfo(const std::vector<std::string>& args) = 0;
};

}  // namespace morrowen

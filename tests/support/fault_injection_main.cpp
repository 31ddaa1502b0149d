// main() of the test executables that inject file-system faults: without the shim preloaded, the
// executable starts itself again with it, so the tests run the same by hand and under CTest.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fault_injection.h"

namespace morrowen::testing {

bool fault_shim_loaded() { return ::dlsym(RTLD_DEFAULT, "morrowen_fault_shim_present") != nullptr; }

InjectedFaults::InjectedFaults(const std::filesystem::path& dir, const std::string& calls) {
  ::setenv("MORROWEN_FAULT_DIR", dir.c_str(), 1);
  ::setenv("MORROWEN_FAULT", calls.c_str(), 1);
}

InjectedFaults::~InjectedFaults() {
  ::unsetenv("MORROWEN_FAULT");
  ::unsetenv("MORROWEN_FAULT_DIR");
}

}  // namespace morrowen::testing

int main(int argc, char** argv) {
  if (!morrowen::testing::fault_shim_loaded()) {
    if (std::getenv("MORROWEN_FAULT_SHIM_TRIED")) {
      std::fprintf(stderr, "the fault shim %s could not be preloaded\n", MORROWEN_FAULT_SHIM_PATH);
      return 1;
    }
    std::string preload = MORROWEN_FAULT_SHIM_PATH;
    if (const char* other = std::getenv("LD_PRELOAD"); other && *other) preload += std::string(":") + other;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("MORROWEN_FAULT_SHIM_TRIED", "1", 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  ::unsetenv("MORROWEN_FAULT_SHIM_TRIED");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

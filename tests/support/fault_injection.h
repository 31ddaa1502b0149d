#pragma once
// Faults of the file system on demand, through the preloaded shim of fault_shim.c.
//
// A test executable built with fault_injection_main.cpp runs itself again with the shim preloaded
// when it was started without it, so its tests can always switch faults on.

#include <filesystem>
#include <string>

namespace morrowen::testing {

// True when the shim is loaded in this process.
bool fault_shim_loaded();

// While it lives, the calls named in `calls` ("write=ENOSPC,fsync=EIO") fail with those errors for
// files inside `dir`. Only one at a time; switch it on and off while no other thread of the test
// is working.
class InjectedFaults {
 public:
  InjectedFaults(const std::filesystem::path& dir, const std::string& calls);
  ~InjectedFaults();
  InjectedFaults(const InjectedFaults&) = delete;
  InjectedFaults& operator=(const InjectedFaults&) = delete;
};

}  // namespace morrowen::testing

#pragma once
// The start's clean-up after restores that were cut off: what a killed put-back or go-back left in
// its folder goes, by its marker's list (restore_leftovers.h has the marker, its records and what
// makes a file a leftover).

#include <cstddef>
#include <filesystem>
#include <functional>

namespace morrowen {

// At start, before anything else uses the data folder: for every marker, removes the leftovers it
// lists anywhere in the folder it names (reached as a moment reaches it, open_folder, and walked
// from that descriptor; links not followed, the always-excluded names not entered), then the
// marker. Never fails; answers how many leftovers were removed.
std::size_t clean_after_cut_off_restores(const std::filesystem::path& data_folder);

// Test seam: runs `hook` with a marker's folder path once the start's clean-up has reached that
// folder, before it walks it. An empty hook runs nothing. Set it while no clean-up runs.
namespace leftovers_testing {
void set_folder_reached_hook(std::function<void(const std::filesystem::path& folder)> hook);
}  // namespace leftovers_testing

}  // namespace morrowen

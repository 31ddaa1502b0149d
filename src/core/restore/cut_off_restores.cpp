#include "core/restore/cut_off_restores.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/base_dir.h"
#include "core/base/beneath.h"
#include "core/moments/snapshot.h"
#include "core/moments/walk.h"
#include "core/store/restore_leftovers.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

std::function<void(const fs::path&)>& reached_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Walks the folder and removes the leftovers in it that `listed` names. The folder is reached once
// (open_folder: no other user's link on the way), and walked and cleaned from that descriptor: what
// its path names by then is never looked at.
std::size_t clean_folder(const std::string& folder, const RestoreTemporaries& listed) {
  auto fd = open_folder(folder);
  if (!fd.ok()) return 0;
  if (reached_hook()) reached_hook()(folder);
  std::vector<std::string> found;
  // A walk cut short (the process ran out of descriptors or memory) cleans what it found; the rest
  // stays, as the user's.
  (void)walk_tree_strict_at(fd->get(), folder, [&](const WalkItem& item) -> WalkStep {
    if (item.is_root()) return WalkStep::kContinue;
    // Restores never write where moments never look.
    if (is_excluded_name(item.name())) return WalkStep::kSkip;
    if (!item.is_dir() && is_restore_temporary_name(item.name()) && listed.find(item.name()) != nullptr) {
      found.emplace_back(item.rel());
      // Each name is listed once: the walk can end once every one is found.
      if (found.size() == listed.size()) return WalkStep::kStop;
    }
    return WalkStep::kContinue;
  });
  return remove_restore_temporaries(fd->get(), found, listed);
}

}  // namespace

std::size_t clean_after_cut_off_restores(const fs::path& data_folder) {
  UniqueDir dir = open_dir(restore_markers_folder(data_folder));
  if (!dir.valid()) return 0;
  // A listing cut short by a failed read: the markers read before it are cleaned after, the others
  // stay for the next start.
  std::vector<std::string> markers;
  while (const dirent* e = dir.next()) markers.emplace_back(e->d_name);
  std::size_t removed = 0;
  for (const std::string& name : markers) {
    const auto text = read_restore_marker(dir.fd(), name.c_str());
    if (text && !text->listed.empty()) removed += clean_folder(text->folder, text->listed);
    ::unlinkat(dir.fd(), name.c_str(), 0);
  }
  return removed;
}

namespace leftovers_testing {
void set_folder_reached_hook(std::function<void(const fs::path& folder)> hook) { reached_hook() = std::move(hook); }
}  // namespace leftovers_testing

}  // namespace morrowen

#pragma once
// Folder watching and automatic moments. (Filled in by the watcher module.)

namespace morrowen {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
};

}  // namespace morrowen

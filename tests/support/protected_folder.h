#pragma once
// A protected folder in a home of its own, for the tests of put-back, go-back, copies and their
// leftovers: the folder (created), its row in the index (mode "manual", so nothing records it on
// its own), and moments taken as the app takes them.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/index/index.h"
#include "core/moments/snapshot.h"
#include "support/home_env.h"

namespace morrowen::testing {

struct ProtectedFolder {
  HomeEnv env;
  std::filesystem::path dir;
  std::int64_t id = 0;

  // `folder` empty: "F" in the home folder.
  explicit ProtectedFolder(std::filesystem::path folder = {}, std::optional<std::string> label = std::nullopt)
      : dir(folder.empty() ? env.home / "F" : std::move(folder)) {
    std::filesystem::create_directories(dir);
    auto db = env.db();
    auto st = db->prepare("INSERT INTO folders(path, label, mode, created_at) VALUES(?, ?, 'manual', 0)");
    st->bind(1, dir.string()).bind(2, label);
    if (!st->run().ok()) std::abort();
    id = db->last_insert_rowid();
  }

  // A "manual" moment of the folder, as the window's button takes one; 0 after a failure, which
  // fails the test.
  std::int64_t moment() {
    auto m = take_snapshot(env.app, id, "manual", std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : 0;
  }

  struct Row {
    std::int64_t id;
    std::string kind;
    std::optional<std::string> label;
    bool operator==(const Row&) const = default;
  };
  // The moments recorded after `id_after`, oldest first.
  std::vector<Row> moments_after(std::int64_t id_after) {
    auto db = env.db();
    auto st = db->prepare("SELECT id, kind, label FROM snapshots WHERE id > ? ORDER BY id");
    st->bind(1, id_after);
    std::vector<Row> out;
    while (*st->step()) out.push_back(Row{*st->col_int(0), *st->col_text(1), *st->col_opt_text(2)});
    return out;
  }
  std::vector<std::string> kinds_after(std::int64_t id_after) {
    std::vector<std::string> out;
    for (auto& r : moments_after(id_after)) out.push_back(r.kind);
    return out;
  }
};

}  // namespace morrowen::testing

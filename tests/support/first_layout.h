#pragma once
// Index databases of the first layout (index version 0), as earlier releases wrote them, for the
// upgrade tests: the schema text of that release and a generated history written row by row.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/sqlite.h"

namespace morrowen::testing {

// The first layout's schema, run after "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;" and
// followed by the five column additions.
extern const char* const kFirstLayoutSchema;

struct FirstLayoutHistory {
  int folders = 2;
  int moments = 20;      // per folder
  int files = 200;       // about, per moment
  std::uint64_t seed = 1;
};

// Creates `file` as a first-layout index holding the generated history: files edited, added,
// deleted, moved, turned into directories and back; some moments pinned, attribution rows, and the
// cached summaries of about half the moments filled as the moments list fills them (the rest null).
// The file is left checkpointed and closed.
void write_first_layout_index(const std::filesystem::path& file, const FirstLayoutHistory& h);

// Every row of the five tables of the first layout, one line each, sorted: equal dumps mean equal
// contents. Without `summaries` the three cached summary columns are left out.
std::string dump_first_layout_rows(const Db& conn, bool summaries = true);

}  // namespace morrowen::testing

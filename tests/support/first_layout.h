#pragma once
// Index databases of the first layout (index version 0), as earlier releases wrote them, for the
// upgrade tests: the schema text of that release and a generated history written row by row.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/index/sqlite.h"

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

// The statements that take a current index back to what version 4 held: the columns version 5
// added (each entry's permission bits, each moment's folder identity) dropped, whatever they held.
// The caller then sets the version it wants.
extern const char* const kBackBeforeVersion5;

// What the build of the first layout does to any index it is started on, a current one included,
// statement for statement. It knows no index version and no other table.
namespace first_build {

// Its start: the pragmas, its schema (whose CREATE INDEX statements add its two indexes on
// `entries` back), then the five column additions one by one, their failures ignored.
void start(const Db& conn);

// A moment as it records one: the row, then each entry (INSERT OR REPLACE), in one transaction;
// total and count from the files. Answers the new id.
std::int64_t record_moment(const Db& conn, std::int64_t folder_id, std::int64_t taken_at,
                           const std::vector<SnapshotEntry>& entries);

// A clean-up as it runs one, without the sweep: each moment deleted by its id (the foreign keys
// cascade to its children), the summaries of its folder cleared, in one transaction.
void remove_moments(const Db& conn, const std::vector<std::int64_t>& ids);

// Its moments list: every summary still empty filled against the moment listed before it.
void list_moments(const Db& conn, std::int64_t folder_id);

}  // namespace first_build

}  // namespace morrowen::testing

#pragma once
// Which folders may be protected, and the jobs that add, remove and change protected folders.
//
// The jobs run on the blocking pool (through run_blocking) and take `db` themselves, only around
// their own database work; the folder check's measuring walk runs without it, and they never hold
// `db` while a moment is taken or a watch is started or stopped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/index/sqlite.h"

namespace morrowen {

struct App;

// The outcome of checking a candidate folder. Fields in their JSON order.
struct InspectResult {
  std::string path;                   // exactly as the caller passed it
  std::string name;                   // last component (invalid UTF-8 replaced), else the whole path
  bool ok = false;                    // true when the folder may be protected
  std::optional<std::string> reason;  // the user-facing sentence of a refusal
  std::int64_t files = 0;             // regular files counted, excluded paths left out
  std::int64_t bytes = 0;             // sum of their sizes
  bool capped = false;                // the count stopped at its file or time budget

  bool operator==(const InspectResult&) const = default;
};

// The measuring walk stops once this many files are counted, or after this much monotonic time.
inline constexpr std::int64_t kMeasureFileBudget = 50'000;
inline constexpr std::int64_t kMeasureTimeBudgetMs = 2'000;

// The folders under home that are offered as suggestions, in order.
inline constexpr const char* kSuggestionNames[] = {"Documents", "Desktop", "Developer", "Projects",
                                                   "Sites",     "code",    "Design"};

// What the folder check reads from the database: the protected folders (none when they cannot be
// read) and the exclusion patterns of the settings. Caller holds `db`.
struct CandidateRules {
  std::vector<Folder> folders;
  std::vector<std::string> exclusions;
};
CandidateRules read_candidate_rules(const Db& conn);

// The sentence refusing a candidate folder, or none: not a folder (links followed, except those of
// another user than root: a folder reached only through one is not a folder to moments either,
// reach_folder.h), the whole disk, the home folder, the data folder or inside it, a protected
// folder, inside one, or containing one (the folders in list order). Each test is made on the path
// as written (unless it holds "..") and on the path with links, "." and ".." resolved, against the
// home folder and each protected folder both as written and resolved, so "~/Docs/.." is the home
// folder and a link to a protected folder is that folder. Needs no lock.
std::optional<std::string> candidate_refusal(std::string_view path, const std::vector<Folder>& folders);

// Checks a candidate folder against the rules read before: a refusal with its sentence, otherwise
// the measuring walk (within its file and time budget). Never fails. Needs no lock: the jobs read
// the rules under `db` and walk without it.
InspectResult check_candidate_folder(const CandidateRules& rules, std::string_view path);
// The same with the rules read from `conn`; the caller holds `db` for the whole call, walk included.
InspectResult check_candidate_folder(const Db& conn, std::string_view path);

// Stores a copy of the text as the result's reason.
void set_inspect_reason(InspectResult& result, std::string_view text);

// Job of `inspect_folder`: reads the rules under `db`, then checks the path (the walk included)
// without it. A refusal is a result with `ok` false, never an error.
InspectResult inspect_folder_blocking(const App& app, const std::string& path);

// Walks the fixed candidate names under the home folder, skipping those that are not existing
// folders (links followed as candidate_refusal follows them) or that overlap a protected path.
struct SuggestionState {
  std::filesystem::path home;
  std::vector<std::string> protected_paths;
  std::size_t next = 0;  // index into kSuggestionNames
};
// The next qualifying candidate as text, or none when the names are used up.
std::optional<std::string> next_free_suggestion(SuggestionState& state);

// Job of `suggested_folders`: the qualifying candidates in the order of kSuggestionNames. Fails with
// "no home directory" or a database error.
Result<std::vector<std::string>> suggested_folders_blocking(const App& app);

// Job of `add_folder`: checks the path as inspect_folder does, walk included and `db` free (a
// refusal fails with its sentence); then, under `db`, runs the refusal tests again against the
// folder list as it is now (so of two jobs racing for one folder, or for overlapping ones, the second
// fails with the sentence) and inserts the row (mode "continuous" when none is given); takes the
// first moment without `db` held, reloads the folder ("insert failed" when it is gone) and starts its
// watch when it is continuous and not paused. Failures after the insert leave the row in place.
Result<Folder> add_folder_blocking(const App& app, const std::string& path, std::optional<std::string> label,
                                   std::optional<std::string> mode);

// Job of `remove_folder`: stops the watch (before taking `db`), deletes the row (its moments,
// entries and attributions go with it) and sweeps blobs no remaining entry names. An id without a
// row succeeds. A failure after the delete leaves the folder deleted.
Status remove_folder_blocking(const App& app, std::int64_t id);

// Jobs of `set_folder_mode` and `set_folder_paused`: update the row under `db`, release it, then
// bring the watch in line (apply_watch_state). "folder not found" for an id without a row.
Result<Folder> set_folder_mode_blocking(const App& app, std::int64_t id, const std::string& mode);
Result<Folder> set_folder_paused_blocking(const App& app, std::int64_t id, bool paused);

}  // namespace morrowen

#include "core/folders.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/app.h"
#include "core/base/base_path.h"
#include "core/base/reach_folder.h"
#include "core/base/base_text.h"
#include "core/home.h"
#include "core/index/moment_rows.h"
#include "core/jobs/moment_jobs.h"
#include "core/jobs/watch_jobs.h"
#include "core/moments/retention.h"
#include "core/settings.h"
#include "core/moments/snapshot.h"
#include "core/moments/walk.h"
#include "core/watch/watcher.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAFolder = "That isn’t a folder.";
constexpr const char* kWholeDisk = "That’s the whole disk. Pick a folder you work in.";
constexpr const char* kHomeFolder = "That’s your entire home folder. Pick a folder inside it, like Documents.";
constexpr const char* kDataFolder = "That’s where Morrowen keeps its own history.";

// The last component when it is a plain name; none for the root, "." or "..".
std::optional<std::string_view> last_name(std::string_view p) {
  auto comps = components(p);
  if (comps.empty()) return std::nullopt;
  std::string_view last = comps.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::string display_name(const Folder& f) {
  if (f.label) return *f.label;
  if (auto n = last_name(f.path)) return utf8_lossy(*n);
  return {};
}

// A folder that a moment, a put-back and a go-back can reach: a directory, reached following only
// the links that the user or root owns (reach_folder.h). One reached only through another user's
// link is not the user's to protect: whoever owns the link decides where it leads.
bool is_reachable_folder(const std::string& path) { return reach_folder(path).ok(); }

bool has_dot_dot(std::string_view p) {
  for (std::string_view c : components(p))
    if (c == "..") return true;
  return false;
}

// The forms of a path that the check compares: the path as written, unless a ".." makes its text
// say nothing about where it leads, and the path with every link, "." and ".." resolved (when it can
// be resolved and reads differently). So "~/Docs/..", a link to the home folder and "/home/.." are
// judged by where they lead, and a path stored before its parent was replaced by a link still
// compares as written.
std::vector<std::string> path_forms(std::string_view p) {
  std::vector<std::string> forms;
  if (!has_dot_dot(p)) forms.emplace_back(p);
  const std::string text(p);
  if (text.find('\0') == std::string::npos) {
    if (char* resolved = ::realpath(text.c_str(), nullptr)) {
      std::string r(resolved);
      std::free(resolved);
      bool known = false;
      for (const std::string& f : forms) known = known || same_path(f, r);
      if (!known) forms.push_back(std::move(r));
    }
  }
  if (forms.empty()) forms.emplace_back(p);  // unresolvable: the text is all there is
  return forms;
}

bool any_pair(const std::vector<std::string>& a, const std::vector<std::string>& b,
              bool (*relation)(std::string_view, std::string_view)) {
  for (const std::string& x : a)
    for (const std::string& y : b)
      if (relation(x, y)) return true;
  return false;
}

bool is_root(std::string_view p) {
  const auto comps = components(p);
  return comps.empty() || (comps.size() == 1 && comps[0] == "/");
}

bool same_or_inside(std::string_view inner, std::string_view outer) {
  return same_path(inner, outer) || path_is_inside(inner, outer);
}

bool contains(std::string_view outer, std::string_view inner) { return path_is_inside(inner, outer); }

// Counts the regular files below `path` and their sizes, skipping what the exclusion globs match,
// within the file and time budget.
void measure(InspectResult& r, const std::string& path, const GlobSet& globs) {
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::milliseconds(kMeasureTimeBudgetMs);
  walk_tree(
      fs::path(path),
      [&](const WalkItem& item) {
        const std::string_view rel = item.rel();
        if (!rel.empty() && is_valid_utf8(rel) && globs.is_match(rel)) return WalkStep::kSkip;
        if (item.kind() == WalkKind::kFile) {
          r.files += 1;
          auto meta = item.metadata();
          if (meta.ok()) r.bytes += meta->size;
        }
        if (r.files >= kMeasureFileBudget || std::chrono::steady_clock::now() - start > budget) {
          r.capped = true;
          return WalkStep::kStop;
        }
        return WalkStep::kContinue;
      },
      [](std::string_view, const Error&) {});
}

}  // namespace

void set_inspect_reason(InspectResult& result, std::string_view text) { result.reason = std::string(text); }

CandidateRules read_candidate_rules(const Db& conn) {
  CandidateRules rules;
  if (auto folders = load_folders(conn); folders.ok()) rules.folders = std::move(folders).value();
  rules.exclusions = load_settings(conn).exclusions;
  return rules;
}

std::optional<std::string> candidate_refusal(std::string_view path, const std::vector<Folder>& folders) {
  // A NUL byte would cut the path short at the system call and examine another folder.
  if (path.find('\0') != std::string_view::npos || !is_reachable_folder(std::string(path))) {
    return kNotAFolder;
  }
  const std::vector<std::string> forms = path_forms(path);
  for (const std::string& f : forms)
    if (is_root(f)) return kWholeDisk;

  // Without a home folder these two tests never match.
  if (const auto home = home_dir(); home && !home->empty()) {
    const std::vector<std::string> homes = path_forms(home->string());
    if (any_pair(forms, homes, same_path)) return kHomeFolder;
    std::vector<std::string> data;  // the data folder is also judged by where it leads
    for (const std::string& h : homes)
      for (std::string& d : path_forms((fs::path(h) / ".morrowen").string())) data.push_back(std::move(d));
    if (any_pair(forms, data, same_or_inside)) return kDataFolder;
  }

  for (const Folder& f : folders) {
    const std::vector<std::string> protected_forms = path_forms(f.path);
    if (any_pair(forms, protected_forms, same_path)) return "“" + display_name(f) + "” is already protected.";
    if (any_pair(forms, protected_forms, path_is_inside))
      return "It’s already protected as part of “" + display_name(f) + "”.";
    if (any_pair(forms, protected_forms, contains))
      return "It contains “" + display_name(f) + "”, which is already protected. Remove that one first.";
  }
  return std::nullopt;
}

InspectResult check_candidate_folder(const CandidateRules& rules, std::string_view path_text) {
  InspectResult r;
  r.path = std::string(path_text);
  if (auto n = last_name(path_text)) {
    r.name = utf8_lossy(*n);
  } else {
    r.name = utf8_lossy(path_text);
  }
  if (auto reason = candidate_refusal(r.path, rules.folders)) {
    set_inspect_reason(r, *reason);
    return r;
  }
  measure(r, r.path, build_exclusions(rules.exclusions));
  r.ok = true;
  return r;
}

InspectResult check_candidate_folder(const Db& conn, std::string_view path) {
  return check_candidate_folder(read_candidate_rules(conn), path);
}

InspectResult inspect_folder_blocking(const App& app, const std::string& path) {
  CandidateRules rules;
  {
    auto db = app.st().db.lock();
    rules = read_candidate_rules(*db);
  }
  return check_candidate_folder(rules, path);
}

std::optional<std::string> next_free_suggestion(SuggestionState& state) {
  constexpr std::size_t kCount = std::size(kSuggestionNames);
  while (state.next < kCount) {
    const fs::path candidate = state.home / kSuggestionNames[state.next++];
    if (!is_reachable_folder(candidate.string())) continue;
    std::string text = utf8_lossy(candidate.string());
    bool overlaps = false;
    for (const std::string& p : state.protected_paths) {
      if (same_path(text, p) || path_is_inside(text, p) || path_is_inside(p, text)) {
        overlaps = true;
        break;
      }
    }
    if (!overlaps) return text;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> suggested_folders_blocking(const App& app) {
  auto home = home_dir();
  if (!home) return Error("no home directory");
  SuggestionState state;
  state.home = *home;
  {
    auto db = app.st().db.lock();
    MORROWEN_TRY(folders, load_folders(*db));
    for (Folder& f : folders) state.protected_paths.push_back(std::move(f.path));
  }
  std::vector<std::string> out;
  while (auto s = next_free_suggestion(state)) out.push_back(std::move(*s));
  return out;
}

Result<Folder> add_folder_blocking(const App& app, const std::string& path, std::optional<std::string> label,
                                   std::optional<std::string> mode) {
  CandidateRules rules;
  {
    auto db = app.st().db.lock();
    rules = read_candidate_rules(*db);
  }
  InspectResult check = check_candidate_folder(rules, path);  // the measuring walk, without `db`
  if (check.reason) return Error(std::move(*check.reason));

  std::int64_t id = 0;
  {
    auto db = app.st().db.lock();
    // Another job may have protected this folder, or one overlapping it, while the walk ran: the
    // tests again, against the folder list as it is now, in the same hold of `db` as the insert.
    std::vector<Folder> folders;
    if (auto loaded = load_folders(*db); loaded.ok()) folders = std::move(loaded).value();
    if (auto reason = candidate_refusal(path, folders)) return Error(std::move(*reason));
    const std::string stored_mode = mode.value_or("continuous");
    const Settings settings = load_settings(*db);

    MORROWEN_TRY(find, db->prepare("SELECT id FROM folders WHERE path = ?"));
    find.bind(1, path);
    MORROWEN_TRY(found, find.step());
    if (found) {
      // Only reachable when the folder list could not be read.
      MORROWEN_TRY(existing, find.col_int(0));
      id = existing;
    } else {
      MORROWEN_TRY(ins, db->prepare(
                            "INSERT INTO folders(path,label,mode,auto_interval_secs,created_at) VALUES(?,?,?,?,?)"));
      ins.bind(1, path).bind(2, label).bind(3, stored_mode).bind(4, settings.default_interval_secs);
      ins.bind(5, app.st().services.clock->now_ms());
      MORROWEN_TRY_STATUS(ins.run());
      id = db->last_insert_rowid();
    }
  }

  MORROWEN_TRY(first, take_snapshot(app, id, "manual", std::nullopt));
  (void)first;

  Folder folder;
  {
    auto db = app.st().db.lock();
    MORROWEN_TRY(loaded, folder_by_id(*db, id));
    if (!loaded) return Error("insert failed");
    folder = std::move(*loaded);
  }

  if (folder.mode == "continuous" && !folder.paused) MORROWEN_TRY_STATUS(start_watcher(app, folder));
  return folder;
}

Status remove_folder_blocking(const App& app, std::int64_t id) {
  stop_watcher(app.st().watchers, id);
  auto db = app.st().db.lock();
  // Blobs older than the index that its moments named may go with them.
  MORROWEN_TRY_STATUS(adopt_named_blobs(*db, app.st().blob_store->root));
  MORROWEN_TRY_STATUS(remove_folder_rows(*db, id));  // the row and all that hangs on it
  MORROWEN_TRY(hashes, referenced_hashes(*db));
  MORROWEN_TRY(removed, sweep_blobs(app.st().blob_store->root, hashes));
  (void)removed;
  return {};
}

namespace {

Result<Folder> update_then_apply(const App& app, std::int64_t id, const char* sql, auto value) {
  {
    auto db = app.st().db.lock();
    MORROWEN_TRY(st, db->prepare(sql));
    st.bind(1, value).bind(2, id);
    MORROWEN_TRY_STATUS(st.run());
  }
  return apply_watch_state(app, id);
}

}  // namespace

Result<Folder> set_folder_mode_blocking(const App& app, std::int64_t id, const std::string& mode) {
  return update_then_apply(app, id, "UPDATE folders SET mode = ? WHERE id = ?", std::string_view(mode));
}

Result<Folder> set_folder_paused_blocking(const App& app, std::int64_t id, bool paused) {
  return update_then_apply(app, id, "UPDATE folders SET paused = ? WHERE id = ?", std::int64_t{paused ? 1 : 0});
}

}  // namespace morrowen

#include "core/moments/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/base/base_text.h"
#include "core/base/beneath.h"
#include "core/base/cores.h"
#include "core/front_app.h"
#include "core/index/moment_rows.h"
#include "core/index/settings_record.h"
#include "core/moments/diff.h"
#include "core/moments/walk.h"
#include "core/store/blob_restore.h"
#include "core/store/restore_leftovers.h"
#include "core/store/store.h"
#include "core/store/thumbs.h"

namespace morrowen {
namespace {

// One `whodunnit` row to write: a path and what happened to it.
struct Attribution {
  std::string_view path;
  std::string_view kind;
};

// Writes the attribution rows of one moment, in the order given ("create", "edit" and "overwrite" in
// the order of the new entries, then "delete"), all naming the application in front, asked once
// and only when there is a row to write. All rows go into one transaction (one sync of the log
// instead of one per row); a row that cannot be written ends the attribution, and the rows before
// it are still committed.
void insert_attributions(const Db& conn, std::int64_t folder_id, const std::vector<Attribution>& rows,
                         FrontAppProbe* probe) {
  if (rows.empty()) return;
  const std::optional<std::string> app = frontmost_app_name(probe);
  auto st = conn.prepare("INSERT INTO whodunnit(folder_id,path,app,kind,ts) VALUES(?,?,?,?,?)");
  if (!st.ok()) return;
  for (const Attribution& row : rows) {
    st->rewind();
    st->bind(1, folder_id).bind_static(2, row.path).bind(3, app).bind_static(4, row.kind).bind(5, now_ms());
    if (!st->run().ok()) break;
  }
}

void write_attributions(const Db& conn, std::int64_t folder_id, const std::vector<Attribution>& rows,
                        FrontAppProbe* probe) {
  if (rows.empty()) return;
  auto tx = Transaction::begin(conn);  // without it, every row commits on its own
  insert_attributions(conn, folder_id, rows, probe);
  if (!tx.ok()) return;
  // The rows commit without a sync of the log of their own: the next commit that syncs it takes
  // them along. A power cut before that loses only them (the log's frames are checked on
  // recovery), never the moment, whose COMMIT synced the log before they were written.
  const auto synchronous = conn.query_int("PRAGMA synchronous");
  (void)conn.exec("PRAGMA synchronous=NORMAL");
  (void)tx->commit();
  (void)conn.exec("PRAGMA synchronous=" + std::to_string(synchronous.ok() ? *synchronous : 2));
}

// The attribution rows of a moment whose entries `new_entries` each come with the previous moment's
// entry at their path (`same_path`, null: none) out of `old_entries`: nothing is looked up again but
// the old paths, and those only when some old path has no new entry.
std::vector<Attribution> attributions(const std::vector<SnapshotEntry>& new_entries,
                                      const std::vector<const SnapshotEntry*>& same_path,
                                      const EntryMap& old_entries) {
  std::vector<Attribution> rows;
  std::size_t matched = 0;
  for (std::size_t i = 0; i < new_entries.size(); ++i) {
    const SnapshotEntry& e = new_entries[i];
    const SnapshotEntry* old = same_path[i];
    if (!old) {
      rows.push_back({e.path, "create"});
      continue;
    }
    ++matched;
    if (const auto how = change_kind(*old, e)) rows.push_back({e.path, *how});
  }
  if (matched != old_entries.size()) {
    std::unordered_set<std::string_view> now;
    now.reserve(new_entries.size());
    for (const SnapshotEntry& e : new_entries) now.insert(e.path);
    for (const auto& [path, o] : old_entries) {
      if (!now.contains(path)) rows.push_back({path, "delete"});
    }
  }
  return rows;
}

}  // namespace

bool is_excluded_name(std::string_view name) {
  return std::find(kExcludedNames.begin(), kExcludedNames.end(), name) != kExcludedNames.end();
}

GlobSet build_exclusions(const std::vector<std::string>& exclusions) {
  GlobSet set;
  for (std::string_view fixed : kFixedExclusionGlobs) {
    auto g = Glob::compile(fixed);
    if (!g) std::abort();  // the built-in patterns always compile
    set.add(std::move(*g));
  }
  for (const std::string& ex : exclusions) {
    std::string pattern;
    if (ex.find('/') != std::string::npos || ex.find('*') != std::string::npos) {
      pattern = ex;
    } else {
      pattern = "**/" + ex + "/**";
    }
    if (auto g = Glob::compile(pattern)) set.add(std::move(*g));
  }
  return set;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Storing new content while the walk goes on.
//
// The walk runs on the moment's own thread and decides, item by item and in walk order, what the
// moment records. A file whose content must be read (new, or changed in size or time) gets its entry
// at once, in its place, without a hash; the file goes to a pool of threads that hash it, copy new
// content into the store's scratch folder (BlobBatch::stage_at) and make its thumbnail. When the
// walk and the pool are done, the batch makes every copy durable and names it (BlobBatch::commit,
// whose comment holds the crash argument), and each waiting entry gets its hash and the length that
// was hashed, or, when its file could not be opened or read, the previous moment's values or no
// place in the moment. When the store itself failed (ErrorCode::kStoreFailed) the moment fails: the
// walk stops at the next item, the pool finishes what it has, and nothing is recorded.
//
// The order that makes a moment safe to commit: every new content durable (BlobBatch::commit, step
// 1), then named (step 3), then the folders holding the new names synced (ShardSync::flush), and
// only then the moment's transaction. A crash anywhere before the COMMIT leaves the database as it
// was; after it, every blob the moment names is on stable storage, bytes and name.
//
// The pool has a thread per core the process may run on (at least 2, at most 16), started only
// when the moment has a file to read: a moment that reads nothing starts no thread.

// One file whose content the pool reads.
struct ContentJob {
  std::string rel;  // relative to the folder: how the file is opened, and its thumbnail made
  bool ok = false;
  std::string hash;
  std::uint64_t size = 0;  // the length of the bytes hashed: the size the moment records
  std::optional<std::string> thumb;
  std::optional<std::size_t> temp;  // the batch's temporary the content waits for
  std::optional<Error> error;  // set when the file could not be stored
};

unsigned pool_threads() { return static_cast<unsigned>(std::clamp<long>(usable_cores(), 2, 16)); }

// PDF thumbnails go through an outside tool, a process each: one at a time, so that a folder of
// PDFs runs one such process rather than one per thread of the pool. Picture thumbnails decode
// within a memory budget each; at most a few at once keep the moment's memory bounded.
std::mutex g_pdf_thumbnails;

class ContentPool {
 public:
  // Files are opened below `folder_fd`, the protected folder's descriptor.
  ContentPool(const std::filesystem::path& root, const std::filesystem::path& thumbs, int folder_fd)
      : batch_(root), thumbs_(thumbs), folder_fd_(folder_fd), pictures_(std::max(1u, pool_threads() / 2)) {}
  ~ContentPool() { finish(); }
  ContentPool(const ContentPool&) = delete;
  ContentPool& operator=(const ContentPool&) = delete;

  // Queues the job (its address must stay valid until finish). Waits while the queue is full.
  void submit(ContentJob* job) {
    std::unique_lock lock(mu_);
    if (!started_) start();
    if (workers_.empty()) {
      // No thread could be started: the moment stores its files itself.
      lock.unlock();
      process(*job);
      return;
    }
    space_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(job);
    work_.notify_one();
  }

  // Waits until every queued job is done and ends the threads.
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      work_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  BlobBatch& batch() { return batch_; }
  // True once a file could not be stored for the store's fault: the moment will fail, so the walk
  // need not go on.
  bool store_failed() const { return store_failed_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kMaxQueued = 4096;

  void start() {
    started_ = true;
    const unsigned n = pool_threads();
    for (unsigned i = 0; i < n; ++i) {
      try {
        workers_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; none at all is handled by submit
      }
    }
  }

  void run() {
    for (;;) {
      ContentJob* job = nullptr;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
        space_.notify_one();
      }
      process(*job);
    }
  }

  void process(ContentJob& job) {
    auto staged = batch_.stage_at(folder_fd_, job.rel);
    if (!staged.ok()) {
      job.error = std::move(staged).error();
      if (job.error->code() == ErrorCode::kStoreFailed) store_failed_.store(true, std::memory_order_relaxed);
      return;
    }
    job.hash = std::move(staged->hash);
    job.size = staged->size;
    job.temp = staged->pending;
    job.thumb = thumbnail(job.rel, job.hash);
    job.ok = true;
  }

  // The thumbnail of the file at `rel`, made from the file itself, reached through the folder's
  // descriptor like its content: the folder's path, a folder on the way or the file's own name may
  // lead elsewhere by now (a link another user swapped in). The file is opened below the folder
  // without following a link on the way or at its name, and only as a regular file; the picture
  // decoder and the PDF tool read that open file (make_thumbnail), so a link planted at the name
  // after this open is never followed. Of a file of any other kind no byte is read; a name that
  // makes no thumbnail is not opened: only a thumbnail its content already has is looked up.
  std::optional<std::string> thumbnail(const std::string& rel, const std::string& hash) {
    if (!has_thumbnail_kind(rel)) return make_thumbnail(-1, rel, hash, thumbs_);
    const UniqueFd file = open_regular_file(rel);
    if (!file.valid()) return std::nullopt;
    if (file_extension(rel) == "pdf") {
      std::lock_guard lock(g_pdf_thumbnails);
      return make_thumbnail(file.get(), rel, hash, thumbs_);
    }
    pictures_.acquire();
    auto thumb = make_thumbnail(file.get(), rel, hash, thumbs_);
    pictures_.release();
    return thumb;
  }

  // The regular file at `rel` below the folder, opened for reading with no link followed (O_PATH
  // for the way, then O_NOFOLLOW at the name); invalid otherwise. The kind is checked before the
  // open, so a pipe or a device found there is never opened, and again through the descriptor: one
  // swapped in meanwhile is opened without waiting (O_NONBLOCK) and refused.
  UniqueFd open_regular_file(const std::string& rel) const {
    std::string leaf;
    const UniqueFd dir = open_parent_beneath(folder_fd_, rel, &leaf, O_PATH);
    struct stat st {};
    if (!dir.valid() || ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return UniqueFd();
    UniqueFd file(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return file;
  }

  BlobBatch batch_;
  const std::filesystem::path thumbs_;
  const int folder_fd_;
  std::atomic<bool> store_failed_{false};
  std::counting_semaphore<16> pictures_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<ContentJob*> queue_;
  std::vector<std::thread> workers_;
  bool started_ = false;
  bool done_ = false;
};

// What building a moment leaves for the attribution that follows it.
struct BuiltMoment {
  std::int64_t id = 0;
  bool recorded = false;               // false: the unchanged "auto" case answered prev
  std::vector<SnapshotEntry> entries;  // the recorded entries, in walk order
  EntryMap previous;                   // the previous moment's entries
  bool previous_loaded = false;        // previous holds what the database has for prev
  // With previous_loaded: per entry, the previous moment's entry at its path (null: none), found
  // once while the walk decided the entry and used for everything that compares the two moments.
  std::vector<const SnapshotEntry*> same_path;
};

// Whether `known` holds the file `e` as the walk found it: the same size, inode and stamp, so its
// hash and thumbnail can be taken without reading it. An entry without a stamp holds nothing.
const SnapshotEntry* holds_unchanged(const SnapshotEntry* known, const SnapshotEntry& e) {
  if (!known || !e.stamp || !known->hash || !known->stamp) return nullptr;
  const SnapshotEntry& k = *known;
  return k.size == e.size && k.inode == e.inode && *k.stamp == *e.stamp ? &k : nullptr;
}
const SnapshotEntry* holds_unchanged(const EntryMap& known, const SnapshotEntry& e) {
  if (!e.stamp) return nullptr;
  const auto it = known.find(e.path);
  return it == known.end() ? nullptr : holds_unchanged(&it->second, e);
}

// The moment asked for: of which folder, of what kind and label, under which user exclusions, and,
// for the safety moments of put-back and go-back only, the hand-over with the restore.
struct MomentRequest {
  const std::filesystem::path& folder_path;
  std::int64_t folder_id = 0;
  std::string_view kind;
  const std::optional<std::string>& label;
  const std::vector<std::string>& exclusions;
  RestoreHandOver* restore = nullptr;
};

// Where a moment is kept: the database (the caller holds it), the blob store and the thumbnails.
struct MomentStorage {
  const Db& conn;
  const std::filesystem::path& store_root;
  const std::filesystem::path& thumbs_dir;
};

// Builds one moment; used once. The members are declared in the order they must come apart in:
// the pool (whose threads work on the jobs, below the folder's descriptor) ends first, the shard
// sync then syncs what is left, and the previous entries' loader, which writes into `out_`, is
// joined before `out_` goes.
class MomentBuilder {
 public:
  MomentBuilder(const MomentStorage& storage, const MomentRequest& req)
      : storage_(storage), req_(req), started_ns_(coarse_realtime_ns()), globs_(build_exclusions(req.exclusions)) {}
  MomentBuilder(const MomentBuilder&) = delete;
  MomentBuilder& operator=(const MomentBuilder&) = delete;

  Result<BuiltMoment> run() {
    clear_hand_over();
    MORROWEN_TRY_STATUS(start_loading_previous());
    MORROWEN_TRY_STATUS(open_folder());
    note_folder_identity();
    MORROWEN_TRY_STATUS(visit());
    MORROWEN_TRY_STATUS(settle_jobs());
    const Totals totals = tally();
    if (unchanged_since_previous()) {
      MORROWEN_TRY_STATUS(finish_commit());
      return keep_previous();
    }
    return record(totals);
  }

 private:
  struct Waiting {
    std::size_t entry;
    ContentJob* job;
    const SnapshotEntry* old;
  };
  struct Totals {
    std::int64_t size = 0;
    std::int64_t files = 0;
  };

  std::vector<SnapshotEntry>& entries() { return out_.entries; }
  const EntryMap& previous() const { return out_.previous; }

  void clear_hand_over() {
    if (!req_.restore) return;
    req_.restore->unreadable.clear();
    req_.restore->unseen.clear();
    req_.restore->held.clear();
  }

  // What a restore's safety moment could not see, for RestoreHandOver::unseen.
  void not_seen(std::string_view rel, int err) {
    if (req_.restore && err != ENOENT && err != ENOTDIR && err != ELOOP && is_valid_utf8(rel))
      req_.restore->unseen.push_back({std::string(rel), err});
  }

  // The previous-entries loader. The previous moment's entries load on a thread of their own while
  // the walk begins (the connection is not used by anyone else meanwhile). Files met before they
  // are there wait in `undecided_`, in walk order, and are decided as soon as they are.
  Status start_loading_previous() {
    MORROWEN_TRY(damaged, DamagedBlobs::load(storage_.conn, storage_.store_root));
    damaged_ = std::move(damaged);
    MORROWEN_TRY(prev, latest_snapshot_id(storage_.conn, req_.folder_id));
    prev_ = prev;
    loaded_.store(!prev_, std::memory_order_relaxed);
    if (!prev_) return {};
    try {
      loader_.t = std::thread([this] { load_previous(); });
    } catch (const std::system_error&) {
      load_previous();
    }
    return {};
  }

  void load_previous() {
    auto r = load_entries(storage_.conn, *prev_);
    if (r.ok()) {
      out_.previous = std::move(r).value();
      out_.previous_loaded = true;
    }
    loaded_.store(true, std::memory_order_release);
  }

  // The folder is opened once, without another user's link on the way (open_folder, beneath.h); the
  // walk lists it and the pool opens its files relative to that descriptor, so both see the one
  // folder, whatever the length of their paths, and never go through a link swapped in since. A
  // folder that cannot be reached so fails the moment with the missing folder's sentence. A
  // restore's safety moment walks the folder the restore reached, whatever stands at the path now.
  Status open_folder() {
    if (req_.restore && req_.restore->folder_fd >= 0) {
      folder_fd_ = UniqueFd(::fcntl(req_.restore->folder_fd, F_DUPFD_CLOEXEC, 0));
      if (!folder_fd_.valid()) return Error::from_errno(errno);
    } else {
      MORROWEN_TRY(fd, morrowen::open_folder(req_.folder_path));
      folder_fd_ = std::move(fd);
    }
    pool_.emplace(storage_.store_root, storage_.thumbs_dir, folder_fd_.get());
    return {};
  }

  // The folder the moment walks, as its descriptor names it: recorded with the moment, so that a
  // restore can tell whether the folder at the path is still the one its moments were taken of.
  void note_folder_identity() {
    struct stat st {};
    if (folder_fd_.valid() && ::fstat(folder_fd_.get(), &st) == 0) {
      folder_identity_ = FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
  }

  // The visit: every item the exclusions keep gets its entry in walk order; its content is decided
  // as it is met (or once the previous entries are there).
  Status visit() {
    // A restore's own temporaries are the ones its marker lists (restore_leftovers.h); a file the
    // restore has just written under such a name is the user's, put back.
    listed_ = restore_marker_temporaries(data_folder_of(storage_.store_root), req_.folder_id);
    auto walked = walk_tree_strict_at(
        folder_fd_.get(), req_.folder_path, [this](const WalkItem& item) { return visit_item(item); },
        [this](std::string_view rel, const Error&) { not_seen(rel, errno); }, WalkMetadata::kReadAhead);
    if (!walked.ok()) walk_failed_ = std::move(walked).error();
    if (walk_failed_) return std::move(*walk_failed_);
    if (loader_.t.joinable()) loader_.t.join();
    if (!pool_->store_failed()) decide_undecided();
    return {};
  }

  bool is_leftover(const WalkItem& item) const {
    return listed_ && !item.is_root() && !item.is_dir() && is_restore_leftover(item.parent_fd(), item.name(), *listed_) &&
           !(req_.restore && req_.restore->written.contains(std::string(item.rel())));
  }

  WalkStep visit_item(const WalkItem& item) {
    if (pool_->store_failed()) return WalkStep::kStop;
    if (is_excluded_name(item.name())) return WalkStep::kSkip;
    if (is_leftover(item)) {
      saw_restore_temporary(item.rel());
      return WalkStep::kSkip;
    }
    const std::string_view rel = item.rel();
    const bool rel_ok = !rel.empty() && is_valid_utf8(rel);
    if (rel_ok && globs_.is_match(rel)) return WalkStep::kSkip;
    if (item.kind() == WalkKind::kSymlink) return WalkStep::kSkip;
    // The folder itself, or a path that is not UTF-8: not recorded, but a directory is still
    // entered (what lies below it has a path that is not UTF-8 either, so it is left out too).
    if (!rel_ok) return WalkStep::kContinue;

    // An item whose metadata cannot be read is left out; only the exclusion tests above keep the walk
    // out of a directory.
    auto meta = item.metadata();
    if (!meta.ok()) {
      if (!is_resource_errno(item.metadata_errno())) {
        not_seen(rel, item.metadata_errno());
        return WalkStep::kContinue;
      }
      walk_failed_ = meta.error();
      return WalkStep::kStop;
    }
    // Named pipes, sockets and devices are left out: opening a pipe would wait for a writer while
    // `db` is held, and none of them has content worth keeping.
    if (meta->kind != WalkKind::kDir && meta->kind != WalkKind::kFile) return WalkStep::kSkip;
    add_entry(rel, *meta);
    return WalkStep::kContinue;
  }

  void add_entry(std::string_view rel, const FileMeta& meta) {
    SnapshotEntry& e = entries().emplace_back();
    proven_.push_back(0);
    out_.same_path.push_back(nullptr);
    e.path = std::string(rel);
    e.mtime = meta.mtime_ms;
    e.inode = static_cast<std::int64_t>(meta.inode);
    e.mode = meta.mode;
    if (meta.kind == WalkKind::kDir) {
      e.kind = "dir";
    } else {
      e.kind = "file";
      e.size = meta.size;
      e.stamp = meta.stamp;
    }
    if (!ready_ && loaded_.load(std::memory_order_acquire)) {
      ready_ = true;
      decide_undecided();
    }
    if (ready_) {
      decide(entries().size() - 1);
    } else {
      undecided_.push_back(entries().size() - 1);
    }
  }

  // A file whose size, inode and stamp match its previous entry, or what a restore just wrote
  // there, takes that hash and thumbnail, unless its content is known damaged; any other goes to
  // the pool. The inode counts because tools that save through a temporary file and set its time
  // back give a new file the old size and time; the change time because nobody can set it back.
  // Every entry, a directory too, is looked up in the previous moment here, once (unless
  // `looked_up`: same_path holds the answer already).
  void decide(std::size_t index, bool looked_up = false) {
    SnapshotEntry& e = entries()[index];
    if (!looked_up) out_.same_path[index] = look_up(e);
    const SnapshotEntry* prior = out_.same_path[index];
    if (e.kind == "dir" || take_unchanged(index)) return;
    const SnapshotEntry* old = (prior && prior->hash) ? prior : nullptr;
    ContentJob& job = jobs_.emplace_back();
    job.rel = e.path;
    waiting_.push_back({index, &job, old});
    pool_->submit(&job);
  }

  // Takes the hash and thumbnail of the previous entry (same_path, looked up already) or of what a
  // restore wrote, when it holds the file unchanged; answers whether it did. Touches this entry
  // alone.
  bool take_unchanged(std::size_t index) {
    SnapshotEntry& e = entries()[index];
    const SnapshotEntry* same = holds_unchanged(out_.same_path[index], e);
    if (!same && req_.restore) same = holds_unchanged(req_.restore->written, e);
    if (same && damaged_.contains(*same->hash)) same = nullptr;
    if (!same) return false;
    e.hash = same->hash;
    e.thumb = same->thumb;
    proven_[index] = 1;
    return true;
  }

  const SnapshotEntry* look_up(const SnapshotEntry& e) const {
    const auto it = previous().find(e.path);
    return it != previous().end() ? &it->second : nullptr;
  }

  // The files met before the previous entries were there, decided at once: the work that needs no
  // one else (the look-up, and taking an unchanged file's hash) is shared among a few threads while
  // the entries do not change (the walk waits meanwhile, or is over), then the rest is decided in
  // walk order on this thread.
  void decide_undecided() {
    constexpr std::size_t kPerThread = 4096;
    const std::size_t n = undecided_.size();
    const std::size_t parts = std::min<std::size_t>(n / kPerThread, 4);
    if (parts < 2) {
      for (std::size_t index : undecided_) decide(index);
      undecided_.clear();
      return;
    }
    std::vector<std::uint8_t> done(n, 0);
    auto decide_part = [this, n, parts, &done](std::size_t part) {
      for (std::size_t k = part * n / parts; k < (part + 1) * n / parts; ++k) {
        const std::size_t index = undecided_[k];
        SnapshotEntry& e = entries()[index];
        out_.same_path[index] = look_up(e);
        if (e.kind == "dir" || take_unchanged(index)) done[k] = 1;
      }
    };
    std::vector<std::thread> helpers;
    try {
      for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(decide_part, part);
    } catch (const std::system_error&) {
    }
    decide_part(0);
    for (std::size_t part = helpers.size() + 1; part < parts; ++part) decide_part(part);
    for (std::thread& h : helpers) h.join();
    for (std::size_t k = 0; k < n; ++k) {
      if (!done[k]) decide(undecided_[k], true);
    }
    undecided_.clear();
  }

  // The settle jobs: the pool's reading and storing done, the batch made durable and named, and
  // each waiting entry given what its job found.
  Status settle_jobs() {
    pool_->finish();
    if (waiting_.empty()) return {};
    // A file the store could not take fails the moment (with the first such error, in walk order):
    // recording it with older content, or leaving it out, would be a moment that lies. Only a file
    // that could not be opened or read itself keeps its previous entry or stays out, below.
    for (const Waiting& w : waiting_) {
      if (w.job->error && w.job->error->code() == ErrorCode::kStoreFailed) return std::move(*w.job->error);
    }
    if (damaged_.empty()) {
      // Making the new contents durable and naming them waits on the disk: it goes on while the
      // moment's rows are prepared, and the moment's COMMIT waits for it (finish_commit).
      try {
        committer_.t = std::thread([this] {
          commit_status_ = pool_->batch().commit(sync_, pool_threads());
          if (commit_status_.ok()) commit_status_ = sync_.flush();
        });
      } catch (const std::system_error&) {
      }
    }
    if (!committer_.t.joinable()) MORROWEN_TRY_STATUS(pool_->batch().commit(sync_, pool_threads()));
    take_job_results();
    return {};
  }

  // Waits for the batch's commit and the sync of the folders that name its contents, when they run
  // beside the record; answers the first error.
  Status finish_commit() {
    if (!committer_.t.joinable()) return {};
    committer_.t.join();
    MORROWEN_TRY_STATUS(std::move(commit_status_));
    // A successful commit named every temporary.
    for (const Waiting& w : waiting_) {
      if (w.job->ok && w.job->temp && !pool_->batch().committed(*w.job->temp)) std::abort();
    }
    return {};
  }

  // Each waiting file: its stored content with the length that was hashed, else the previous
  // moment's entry as it was (without a stamp: it does not describe the file as it is), else no
  // entry.
  void take_job_results() {
    std::vector<bool> drop(entries().size(), false);
    bool any_dropped = false;
    for (const Waiting& w : waiting_) {
      SnapshotEntry& e = entries()[w.entry];
      const ContentJob& job = *w.job;
      if (job.ok) {
        // A successful commit named every temporary.
        if (!committer_.t.joinable() && job.temp && !pool_->batch().committed(*job.temp)) std::abort();
        e.hash = job.hash;
        e.thumb = job.thumb;
        // A length other than the one the walk saw: the file changed while it was read, and what
        // was stored is not known to be what the stamp describes.
        if (static_cast<std::int64_t>(job.size) == e.size) {
          proven_[w.entry] = 1;
        } else {
          e.stamp.reset();
        }
        e.size = static_cast<std::int64_t>(job.size);
      } else if (w.old) {
        // The bits are those the walk found now: only the content could not be read.
        const std::optional<std::uint32_t> mode = e.mode;
        e = *w.old;
        e.stamp.reset();
        e.mode = mode;
      } else {
        drop[w.entry] = true;
        any_dropped = true;
        if (req_.restore) req_.restore->unreadable.push_back(e.path);
      }
    }
    if (any_dropped) drop_entries(drop);
  }

  // The unreadable files without a previous entry leave the moment; the rest keep walk order.
  void drop_entries(const std::vector<bool>& drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries().size(); ++i) {
      if (!drop[i]) {
        if (kept != i) {
          entries()[kept] = std::move(entries()[i]);
          proven_[kept] = proven_[i];
          out_.same_path[kept] = out_.same_path[i];
        }
        ++kept;
      }
    }
    entries().resize(kept);
    proven_.resize(kept);
    out_.same_path.resize(kept);
  }

  // The files' count and total size; the files held, for the restore; and no stamp on an entry
  // whose file was too recent when the moment began.
  Totals tally() {
    Totals totals;
    for (std::size_t i = 0; i < entries().size(); ++i) {
      SnapshotEntry& e = entries()[i];
      if (e.kind != "file") continue;
      totals.size += e.size;
      totals.files += 1;
      if (!e.stamp) continue;
      const bool recent = stamp_is_recent(*e.stamp, started_ns_);
      if (req_.restore && req_.restore->want_held && proven_[i]) {
        req_.restore->held.emplace(e.path, HeldFile{*e.hash, e.size, e.inode, *e.stamp, recent});
      }
      // Changed again after this moment began, the file could keep this stamp: the next moment must
      // not take this entry for it.
      if (recent) e.stamp.reset();
    }
    return totals;
  }

  // An "auto" attempt records nothing when the folder holds what the previous moment holds: the
  // same paths with the same hashes.
  bool unchanged_since_previous() {
    if (req_.kind != "auto" || !prev_ || entries().size() != previous().size()) return false;
    if (out_.previous_loaded) {
      // As many entries as before, each with an entry at its path before: the same paths.
      for (std::size_t i = 0; i < entries().size(); ++i) {
        const SnapshotEntry* p = out_.same_path[i];
        if (!p || p->hash != entries()[i].hash) return false;
      }
      return true;
    }
    return std::all_of(entries().begin(), entries().end(), [&](const SnapshotEntry& e) {
      const auto it = previous().find(e.path);
      return it != previous().end() && it->second.hash == e.hash;
    });
  }

  // The files read again and found as recorded are proven now: their stamps go to the entries of
  // the previous moment, which stays the folder's newest, so that the next attempt takes them
  // unread. Without this, one without a stamp would be read at every attempt until something else
  // changed. A failure only means reading them once more. Bits changed alone make no moment either:
  // the previous moment takes the bits its files and folders have now, and the folder's identity,
  // so that a restore to it brings them back as they are.
  BuiltMoment keep_previous() {
    std::vector<const SnapshotEntry*> proven_again;
    for (std::size_t i = 0; i < entries().size(); ++i) {
      const SnapshotEntry& e = entries()[i];
      const SnapshotEntry& p = out_.previous_loaded ? *out_.same_path[i] : previous().at(e.path);
      const bool stamped =
          e.stamp && p.stamp != e.stamp && p.size == e.size && p.mtime == e.mtime && p.inode == e.inode;
      if (stamped || p.mode != e.mode) proven_again.push_back(&e);
    }
    (void)set_stamps(storage_.conn, *prev_, proven_again, folder_identity_);
    if (!damaged_.empty() && sync_.flush().ok()) damaged_.forget_stored_again(storage_.conn);
    out_.id = *prev_;
    out_.entries.clear();
    return std::move(out_);
  }

  // The record: the summary and the change rows, in one transaction.
  // The new blobs' names must be durable before a committed moment names them: the folders that
  // hold them are synced first, or, when the batch commits beside the record, before its COMMIT.
  Result<BuiltMoment> record(const Totals& totals) {
    if (!committer_.t.joinable()) MORROWEN_TRY_STATUS(sync_.flush());
    // Damaged contents this moment stored anew are whole again.
    if (!damaged_.empty()) damaged_.forget_stored_again(storage_.conn);

    const KnownEntries known{prev_.value_or(0), previous(), &out_.same_path};
    MORROWEN_TRY(id, insert_moment(storage_.conn,
                                   MomentRow{req_.folder_id, now_ms(), std::string(req_.kind), req_.label, totals.size,
                                             totals.files, folder_identity_},
                                   entries(), prev_ && out_.previous_loaded ? &known : nullptr,
                                   [&](std::int64_t) { return finish_commit(); }));
    out_.id = id;
    out_.recorded = true;
    return std::move(out_);
  }

  const MomentStorage storage_;
  const MomentRequest req_;
  // Read before anything of the folder: a file changed after this has a later stamp.
  const std::int64_t started_ns_;
  const GlobSet globs_;
  // Contents found damaged: a file that still holds one is read again however unchanged it looks,
  // so the store gets the content back.
  DamagedBlobs damaged_;
  std::optional<std::int64_t> prev_;
  BuiltMoment out_;
  std::atomic<bool> loaded_{false};
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } loader_;
  UniqueFd folder_fd_;
  std::optional<FolderIdentity> folder_identity_;  // of folder_fd_; none when it could not be opened
  // Folders whose entries the store changed; synced before the moment that names them commits,
  // and in any case when this goes away.
  ShardSync sync_;
  // Stable addresses while the walk appends; outlives the pool, whose threads work on them.
  std::deque<ContentJob> jobs_;
  std::optional<ContentPool> pool_;
  // The batch's commit and the folders' sync while the record is prepared; joined before the pool
  // and the shard sync go.
  Joined committer_;
  Status commit_status_;
  std::vector<Waiting> waiting_;
  // Per entry: 1 when the moment holds the file as it found it (taken unchanged, or read whole).
  std::vector<std::uint8_t> proven_;
  std::vector<std::size_t> undecided_;
  bool ready_ = false;
  // A resource error (no descriptor, no memory) while walking or reading metadata: the walk cannot
  // say what it missed, so the moment fails rather than leave files out unnoticed.
  std::optional<Error> walk_failed_;
  std::optional<RestoreTemporaries> listed_;
};

Result<BuiltMoment> build_moment(const MomentStorage& storage, const MomentRequest& req) {
  return MomentBuilder(storage, req).run();
}

}  // namespace

Result<std::int64_t> build_snapshot(const Db& conn, const std::filesystem::path& store_root,
                                    const std::filesystem::path& thumbs_dir,
                                    const std::filesystem::path& folder_path, std::int64_t folder_id,
                                    std::string_view kind, const std::optional<std::string>& label,
                                    const std::vector<std::string>& exclusions, RestoreHandOver* restore) {
  MORROWEN_TRY(built, build_moment(MomentStorage{conn, store_root, thumbs_dir},
                                   MomentRequest{folder_path, folder_id, kind, label, exclusions, restore}));
  return built.id;
}

Result<std::int64_t> take_snapshot(const Db& conn, const std::filesystem::path& store_root,
                                   const std::filesystem::path& thumbs_dir, std::int64_t folder_id,
                                   std::string_view kind, const std::optional<std::string>& label,
                                   FrontAppProbe* probe) {
  MORROWEN_TRY(folder, folder_by_id(conn, folder_id));
  if (!folder) return Error("folder not found");
  if (!folder->exists) return Error("the folder isn’t there any more — was it moved or renamed?");
  const Settings settings = load_settings(conn);
  MORROWEN_TRY(prev, latest_snapshot_id(conn, folder_id));
  MORROWEN_TRY(built, build_moment(MomentStorage{conn, store_root, thumbs_dir},
                                   MomentRequest{folder->path, folder_id, kind, label, settings.exclusions}));
  if (prev && built.id != *prev) {
    // After the moment's COMMIT, in a transaction of its own: a row that cannot be written (a full
    // disk can take the whole transaction with it) ends the attribution, never the moment.
    if (built.previous_loaded && built.recorded) {
      write_attributions(conn, folder_id, attributions(built.entries, built.same_path, built.previous), probe);
    } else {
      attribute_changes(conn, folder_id, *prev, built.id, probe);
    }
  }
  return built.id;
}

std::optional<std::string_view> change_kind(const SnapshotEntry& old_entry, const SnapshotEntry& new_entry) {
  if (old_entry.hash == new_entry.hash) return std::nullopt;
  if (old_entry.inode == new_entry.inode || old_entry.inode == 0 || new_entry.inode == 0) return "edit";
  return "overwrite";
}

void attribute_changes(const Db& conn, std::int64_t folder_id, std::int64_t prev, std::int64_t id,
                       FrontAppProbe* probe) {
  auto old_entries = load_entries(conn, prev);
  if (!old_entries.ok()) return;
  auto new_entries = load_entries(conn, id);
  if (!new_entries.ok()) return;
  std::vector<Attribution> rows;
  std::size_t matched = 0;
  for (const auto& [path, n] : *new_entries) {
    const auto it = old_entries->find(path);
    if (it == old_entries->end()) {
      rows.push_back({path, "create"});
    } else {
      ++matched;
      if (const auto kind = change_kind(it->second, n)) rows.push_back({path, *kind});
    }
  }
  if (matched != old_entries->size()) {
    for (const auto& [path, o] : *old_entries) {
      if (!new_entries->contains(path)) rows.push_back({path, "delete"});
    }
  }
  write_attributions(conn, folder_id, rows, probe);
}

Status record_change(const Db& conn, std::int64_t folder_id, std::string_view path,
                     const std::optional<std::string>& app, std::string_view kind) {
  MORROWEN_TRY(stmt, conn.prepare("INSERT INTO whodunnit(folder_id,path,app,kind,ts) VALUES(?,?,?,?,?)"));
  stmt.bind(1, folder_id).bind(2, path).bind(3, app).bind(4, kind).bind(5, now_ms());
  return stmt.run();
}

std::optional<std::string> frontmost_app_name(FrontAppProbe* probe) {
  if (!probe) return std::nullopt;
  const auto front = probe->run_lsappinfo({"front"});
  if (!front) return std::nullopt;
  const auto out = probe->run_lsappinfo({"info", "-only", "name", *front});
  if (!out) return std::nullopt;
  std::string_view text = *out;
  if (const auto eq = text.rfind('='); eq != std::string_view::npos) text = text.substr(eq + 1);
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty() || text == "Morrowen" || text == "morrowen") return std::nullopt;
  return std::string(text);
}

}  // namespace morrowen

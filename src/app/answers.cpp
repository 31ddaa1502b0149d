/*
 * Turns the app's result structs and a few plain values into JSON, one write_answer overload per
 * type, with the argument's type choosing the overload. An object overload opens an object, writes
 * its members in a fixed order and closes it, so each call leaves exactly one complete value in
 * the caller's JsonWriter. That lets the calls nest, as a diff does with its lists of entries. The
 * keys are camelCase literals, separate from the snake_case C++ members: renaming a member leaves
 * the JSON as it was, while changing a literal changes what readers receive.
 */
#include "app/answers.h"

namespace morrowen {
namespace {

// Adds one member to an object the caller has already opened and must still close. The key has to
// come first, because the list's value attaches to it.
void write_entries(JsonWriter& w, std::string_view key, const std::vector<DiffEntry>& list) {
  w.key(key);
  write_answer(w, list);
}

}  // namespace

void write_answer(JsonWriter& w, const Folder& v) {
  w.begin_object()
      .field("id", v.id)
      .field("path", v.path)
      .field("label", v.label)
      .field("mode", v.mode)
      .field("autoIntervalSecs", v.auto_interval_secs)
      .field("createdAt", v.created_at)
      .field("lastSnapshotAt", v.last_snapshot_at)
      .field("snapshotCount", v.snapshot_count)
      .field("paused", v.paused)
      .field("exists", v.exists)
      .end_object();
}

// The three optional members are flattened, so their keys are present even when nothing is stored:
// no summary becomes "", and no change count or byte delta becomes 0. A reader therefore can't
// tell an unknown count from a true 0.
void write_answer(JsonWriter& w, const Snapshot& v) {
  w.begin_object()
      .field("id", v.id)
      .field("folderId", v.folder_id)
      .field("takenAt", v.taken_at)
      .field("label", v.label)
      .field("kind", v.kind)
      .field("totalBytes", v.total_bytes)
      .field("fileCount", v.file_count)
      .field("pinned", v.pinned)
      .field("summary", v.summary.value_or(std::string()))
      .field("changed", v.changed.value_or(0))
      .field("bytesDelta", v.bytes_delta.value_or(0))
      .end_object();
}

// Old and new hash and size are written whatever the status, so entries of all four diff lists
// share one shape.
void write_answer(JsonWriter& w, const DiffEntry& v) {
  w.begin_object()
      .field("status", v.status)
      .field("path", v.path)
      .field("oldHash", v.old_hash)
      .field("newHash", v.new_hash)
      .field("oldSize", v.old_size)
      .field("newSize", v.new_size)
      .field("isImage", v.is_image)
      .field("isText", v.is_text)
      .field("isPdf", v.is_pdf)
      .field("movedFrom", v.moved_from)
      .end_object();
}

// The chain is split because write_entries takes the writer itself. The object stays open across
// the four lists, and sizeDelta must come before the end_object that closes it.
void write_answer(JsonWriter& w, const SnapshotDiff& v) {
  w.begin_object().field("older", v.older).field("newer", v.newer);
  write_entries(w, "added", v.added);
  write_entries(w, "removed", v.removed);
  write_entries(w, "modified", v.modified);
  write_entries(w, "moved", v.moved);
  w.field("sizeDelta", v.size_delta).end_object();
}

void write_answer(JsonWriter& w, const FileVersion& v) {
  w.begin_object()
      .field("snapshotId", v.snapshot_id)
      .field("takenAt", v.taken_at)
      .field("hash", v.hash)
      .field("size", v.size)
      .field("delta", v.delta)
      .field("app", v.app)
      .field("pinned", v.pinned)
      .end_object();
}

void write_answer(JsonWriter& w, const FileSummary& v) {
  w.begin_object()
      .field("path", v.path)
      .field("versions", v.versions)
      .field("lastChangedAt", v.last_changed_at)
      .field("size", v.size)
      .field("deleted", v.deleted)
      .end_object();
}

void write_answer(JsonWriter& w, const RestoreOutcome& v) {
  w.begin_object().field("path", v.path).field("overwritten", v.overwritten).field("failed", v.failed).end_object();
}

void write_answer(JsonWriter& w, const RewindOutcome& v) {
  w.begin_object().field("preId", v.pre_id).field("failed", v.failed).end_object();
}

void write_answer(JsonWriter& w, const InspectResult& v) {
  w.begin_object()
      .field("path", v.path)
      .field("name", v.name)
      .field("ok", v.ok)
      .field("reason", v.reason)
      .field("files", v.files)
      .field("bytes", v.bytes)
      .field("capped", v.capped)
      .end_object();
}

// std::to_string yields bare digits, already a valid JSON number, so raw_value can take them
// unquoted; 1500 bytes becomes 1500, not "1500".
void write_answer(JsonWriter& w, const StorageUsage& v) {
  // The byte count is unsigned; it is written as its exact decimal digits.
  w.begin_object()
      .key("blobsBytes")
      .raw_value(std::to_string(v.blobs_bytes))
      .field("snapshotCount", v.snapshot_count)
      .field("folderCount", v.folder_count)
      .end_object();
}

void write_answer(JsonWriter& w, const PruneOutcome& v) {
  w.begin_object().field("snapshotsRemoved", v.snapshots_removed).field("blobsRemoved", v.blobs_removed).end_object();
}

// Between this overload and the std::string one, a string literal would pick bool, since pointer
// to bool is a built-in conversion and ranks first. Pass a std::string to get text.
void write_answer(JsonWriter& w, bool v) { w.bool_value(v); }
void write_answer(JsonWriter& w, const std::string& v) { w.string_value(v); }
void write_answer(JsonWriter& w, const std::optional<std::string>& v) { w.optional_string(v); }

// Keeps the vector's order; an empty vector gives an empty array, not null.
void write_answer(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string_value(s);
  w.end_array();
}

}  // namespace morrowen

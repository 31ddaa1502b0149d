#pragma once
// The JSON form of every value a page command answers: one writer per record, keys in the
// record's field order, compact (written with JsonWriter).

#include <optional>
#include <string>
#include <vector>

#include "core/moments/diff.h"
#include "core/base/error.h"
#include "core/folders.h"
#include "core/moments/history.h"
#include "core/index/index.h"
#include "core/jobs/storage_jobs.h"
#include "core/base/json_writer.h"
#include "core/restore/restore.h"
#include "core/moments/retention.h"
#include "core/settings.h"
#include "core/store/store.h"

namespace morrowen {

// Records. A `Snapshot` whose cached fields were never computed is written with an empty summary
// and zero counts, so `summary` is always a string.
void write_answer(JsonWriter& w, const Folder& v);
void write_answer(JsonWriter& w, const Snapshot& v);
void write_answer(JsonWriter& w, const DiffEntry& v);
void write_answer(JsonWriter& w, const SnapshotDiff& v);
void write_answer(JsonWriter& w, const FileVersion& v);
void write_answer(JsonWriter& w, const FileSummary& v);
void write_answer(JsonWriter& w, const RestoreOutcome& v);
void write_answer(JsonWriter& w, const RewindOutcome& v);
void write_answer(JsonWriter& w, const InspectResult& v);
void write_answer(JsonWriter& w, const StorageUsage& v);
void write_answer(JsonWriter& w, const PruneOutcome& v);

// Plain values: a flag, a text or null, a list of texts.
void write_answer(JsonWriter& w, bool v);
void write_answer(JsonWriter& w, const std::string& v);
void write_answer(JsonWriter& w, const std::optional<std::string>& v);
void write_answer(JsonWriter& w, const std::vector<std::string>& v);

// A list of records, in list order.
template <typename T>
void write_answer(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) write_answer(w, item);
  w.end_array();
}

// The answer text of a value.
template <typename T>
Result<std::string> answer_json(const T& value) {
  JsonWriter w;
  write_answer(w, value);
  return w.take();
}
// The settings are answered with exactly the text that would be stored for them.
inline Result<std::string> answer_json(const Settings& value) { return settings_to_json(value); }

}  // namespace morrowen

#include "knowledge_parsing/ocr_languages.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "knowledge_parsing/parser_calls.h"
#include "support/file_stamp.h"
#include "support/job_slots.h"

namespace knowledge_parsing {
namespace {

// Where the distribution's language packages put the data, until a loaded
// engine names its own folder.
constexpr const char* kPackagedDataDir = "/usr/share/tesseract-ocr/5/tessdata/";

std::atomic<size_t> probes_made{0};

// What the answer depends on: the data folder chosen and its two language files.
struct DataStamp {
  std::optional<std::string> prefix;  // TESSDATA_PREFIX
  std::string dir;
  support::FileStamp chinese;
  support::FileStamp english;
  bool operator==(const DataStamp&) const = default;
};

DataStamp stamp_data(const std::string& engine_dir) {
  DataStamp stamp;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX")) stamp.prefix = prefix;
  stamp.dir = stamp.prefix && !stamp.prefix->empty() ? *stamp.prefix
              : engine_dir.empty()                    ? std::string(kPackagedDataDir)
                                                      : engine_dir;
  stamp.chinese = support::stamp_file(std::filesystem::path(stamp.dir) / "chi_sim.traineddata");
  stamp.english = support::stamp_file(std::filesystem::path(stamp.dir) / "eng.traineddata");
  return stamp;
}

}  // namespace

bool tesseract_languages_present() {
  // One probe at a time, and only when the data changed since the last one:
  // every engine holds both language models in memory.
  static std::mutex mutex;
  static std::optional<std::pair<DataStamp, bool>> answer;
  static std::string engine_dir;
  {
    std::lock_guard lock(mutex);
    if (answer && answer->first == stamp_data(engine_dir)) return answer->second;
  }
  // The slot before the lock: whoever holds the lock never waits for a slot,
  // so a parse that holds a slot and asks here cannot be stuck behind it.
  auto slot = support::heavy_job_slots().acquire();
  std::lock_guard lock(mutex);
  DataStamp before = stamp_data(engine_dir);
  if (answer && answer->first == before) return answer->second;
  probes_made.fetch_add(1, std::memory_order_relaxed);
  auto probe = probe_languages_in_worker();
  if (!probe) return false;
  bool prefix_decides = before.prefix && !before.prefix->empty();
  if (probe->present && !prefix_decides && !probe->data_dir.empty()) engine_dir = probe->data_dir;
  // Stamped before the probe, so a change during it is seen next time; a
  // folder first learnt from the engine is stamped now.
  DataStamp after = stamp_data(engine_dir);
  answer.emplace(after.dir == before.dir ? before : after, probe->present);
  return probe->present;
}

size_t language_probes_made() { return probes_made.load(std::memory_order_relaxed); }

}  // namespace knowledge_parsing

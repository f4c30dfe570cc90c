// Fuzzes velmora-plan's reading of a manifest: the pieces it scans must be
// exactly the entries the updater reads, the lines it reports as ignored
// must follow them, and every text it writes as a JSON string must be one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "manifest/manifest.h"
#include "plan/plan.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A JSON string of valid UTF-8 with no raw control byte.
void CheckJsonString(const std::string& json) {
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t end = json.size() - 1;
  for (std::size_t i = 1; i < end; ++i) {
    const unsigned char c = p[i];
    Check(c >= 0x20 && c != 0x7F);
    if (c == '"') std::abort();
    if (c == '\\') {
      Check(i + 1 < end);
      const unsigned char e = p[++i];
      if (e == 'u') {
        Check(i + 4 < end);
        i += 4;
      } else {
        Check(std::strchr("\"\\nrt", e) != nullptr);
      }
      continue;
    }
    if (c < 0x80) continue;
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    Check(c >= 0xC2 && c <= 0xF4 && i + length <= end);
    for (std::size_t k = 1; k < length; ++k) Check((p[i + k] & 0xC0) == 0x80);
    i += length - 1;
  }
}

constexpr unsigned kEveryNote = (1u << 10) - 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::unique_ptr<UpdateList> list(new UpdateList);
  ManifestReader reader;
  BeginManifest(&reader, list.get());
  FeedManifest(&reader, data, size);
  EndManifest(&reader);

  plan::ManifestScan scan;
  plan::ScanManifest(data, size, &scan);
  Check(scan.read.size() == list->count);
  unsigned last_line = 0;
  for (std::size_t i = 0; i < list->count; ++i) {
    const UpdateEntry& a = scan.read[i].entry;
    const UpdateEntry& b = list->entries[i];
    Check(std::strcmp(a.module_name, b.module_name) == 0 &&
          std::strcmp(a.folder_word, b.folder_word) == 0 &&
          std::strcmp(a.action_word, b.action_word) == 0 && a.line == b.line &&
          a.long_word == b.long_word);
    const plan::PieceFacts& facts = scan.read[i].facts;
    // A cut piece is followed by the rest of its line, on the same line.
    if (i > 0) {
      Check(facts.continues == scan.read[i - 1].facts.cut);
      if (facts.continues) Check(a.line == scan.read[i - 1].entry.line);
    }
    Check((plan::TrapNotes(a, facts, nullptr) & ~kEveryNote) == 0);
    last_line = a.line;
    std::string json;
    plan::AppendJsonString(&json, a.module_name);
    CheckJsonString(json);
  }
  // Only one reason stops the reading.
  Check(scan.after_entry_50.empty() || scan.after_ctrl_z.empty());
  Check(scan.after_entry_50.empty() || list->count == kMaxEntries);
  for (const auto* ignored : {&scan.after_entry_50, &scan.after_ctrl_z}) {
    for (const UpdateEntry& entry : *ignored) {
      Check(entry.line >= last_line);
      std::string json;
      plan::AppendJsonString(&json, entry.folder_word);
      CheckJsonString(json);
    }
  }
  std::string raw;
  plan::AppendJsonString(
      &raw, std::string(reinterpret_cast<const char*>(data), size));
  CheckJsonString(raw);
  return 0;
}

// Fuzzes the check file's reader with any bytes, and checks what every
// check file it accepts must satisfy: the limits hold, and its one writer
// writes it back so that the reader reads the same records again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "manifest/checkfile.h"

namespace {

bool Same(const CheckFile& a, const CheckFile& b) {
  if (a.old_build != b.old_build || a.new_build != b.new_build ||
      a.records.size() != b.records.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const CheckRecord& x = a.records[i];
    const CheckRecord& y = b.records[i];
    if (x.kind != y.kind || x.bytes != y.bytes || x.name != y.name ||
        DigestHex(x.digest) != DigestHex(y.digest)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  CheckFile check;
  unsigned bad_line = 0;
  if (!ParseCheckFile(data, size, &check, &bad_line)) {
    if (bad_line == 0) std::abort();
    return 0;
  }
  if (bad_line != 0 || check.records.size() > kMaxCheckRecords) std::abort();
  for (const CheckRecord& record : check.records) {
    if (record.name.empty() || record.name.size() > kMaxCheckNameLength) {
      std::abort();
    }
  }
  const std::string text = FormatCheckFile(check, "comment");
  CheckFile again;
  if (!ParseCheckFile(reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), &again, &bad_line) ||
      !Same(check, again)) {
    std::abort();
  }
  return 0;
}

// The check file's one reader and one writer. The reader is strict: every
// line must be one of the forms below, so that a damaged or cut file is
// refused rather than read as a shorter one.
#include "manifest/checkfile.h"

#include <cstring>

#include "platform/platform.h"

namespace {

constexpr char kModuleWord[] = "module";
constexpr char kBaseWord[] = "base";
constexpr char kOldBuildWord[] = "old-build";
constexpr char kNewBuildWord[] = "new-build";
constexpr char kEndWord[] = "end";
constexpr char kCommentMark = '#';
// The size of the stack buffer ReadCheckFile reads through; the whole file still accumulates in
// one vector before it is parsed.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts either case, so a digest typed in upper case parses even though DigestHex writes only
// lower case; -1 marks any other byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A word of a line: printable, no blank, no control byte.
bool IsWordByte(unsigned char c) { return c > ' ' && c != 0x7F; }

// True only for a non-empty text no longer than longest whose every byte passes IsWordByte, so a
// name or build holding a space is refused.
bool IsWord(const std::string& text, std::size_t longest) {
  if (text.empty() || text.size() > longest) return false;
  for (const char c : text) {
    if (!IsWordByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Digits only, with no sign; leading zeros are accepted and an empty field (two spaces in a row)
// is refused.
bool ParseCount(const std::string& text, unsigned long long* value) {
  if (text.empty() || text.size() > kMaxCheckSizeDigits) return false;
  unsigned long long result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Refuses before result * 10 + digit can wrap: for "18446744073709551616" the result before
    // the last digit is 1844674407370955161, above (~0ULL - 6) / 10 = 1844674407370955160, so it
    // is refused, while a last digit of 5 gives exactly ~0ULL.
    if (result > (~0ULL - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Exactly 64 hex digits, two per byte, high digit first, the order DigestHex writes.
bool ParseDigest(const std::string& text, platform::Sha256Digest* digest) {
  if (text.size() != 2 * platform::kSha256Bytes) return false;
  for (std::size_t i = 0; i < platform::kSha256Bytes; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest->bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// "module|base SIZE DIGEST  NAME": one space between the first three
// fields, two before the name, as sha256sum writes it.
bool ParseRecord(const std::string& line, CheckRecord* record) {
  // The kind is the text before the first space; any word but "module" or "base" makes the line
  // malformed.
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) return false;
  const std::string kind = line.substr(0, first);
  if (kind == kModuleWord) {
    record->kind = CheckKind::kModule;
  } else if (kind == kBaseWord) {
    record->kind = CheckKind::kBase;
  } else {
    return false;
  }
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  if (!ParseCount(line.substr(first + 1, second - first - 1), &record->bytes)) {
    return false;
  }
  // Index just past the 64 digest digits. For "module 26 <digest>  core.dll", first is 6, second
  // is 9, digest_end is 74, and the name starts at 76.
  const std::size_t digest_end = second + 1 + 2 * platform::kSha256Bytes;
  // The size test comes first, so both compare and substr stay within the line.
  if (line.size() < digest_end + 2 || line.compare(digest_end, 2, "  ") != 0 ||
      !ParseDigest(line.substr(second + 1, 2 * platform::kSha256Bytes),
                   &record->digest)) {
    return false;
  }
  record->name = line.substr(digest_end + 2);
  // The name is the whole rest of the line, so it must hold no blank, and no trailing one either.
  return IsWord(record->name, kMaxCheckNameLength);
}

// "WORD VALUE" with VALUE one word.
bool ParseNamed(const std::string& line, const char* word, std::string* value) {
  // A prefix match followed by a space and at least one more byte; the value is not checked here,
  // and each caller tests it as a word or a count.
  const std::size_t length = std::strlen(word);
  if (line.compare(0, length, word) != 0 || line.size() <= length + 1 ||
      line[length] != ' ') {
    return false;
  }
  *value = line.substr(length + 1);
  return true;
}

// Folds ASCII letters only; bytes from 0x80 up must match exactly.
char FoldPathByte(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '/' ? '\\' : c;
}

bool SameName(const std::string& a, const char* b) {
  const std::size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (FoldPathByte(a[i]) != FoldPathByte(b[i])) return false;
  }
  return true;
}

}  // namespace

bool ParseCheckFile(const unsigned char* bytes, std::size_t size,
                    CheckFile* check, unsigned* bad_line) {
  *check = CheckFile();
  *bad_line = 0;
  unsigned line_number = 0;
  bool ended = false;
  bool old_named = false;
  bool new_named = false;
  std::size_t at = 0;
  for (;;) {
    ++line_number;
    *bad_line = line_number;
    if (at == size) break;    // checked below: the end line must have come
    if (ended) return false;  // anything after the end line
    const unsigned char* start = bytes + at;
    const void* found = std::memchr(start, '\n', size - at);
    // A last line without its line end: the file was cut.
    if (found == nullptr) return false;
    std::size_t length = static_cast<std::size_t>(
        static_cast<const unsigned char*>(found) - start);
    // Advances past the LF before the CR is trimmed, so the next line starts at the right byte.
    at += length + 1;
    // Drops only one CR before the LF; any other CR is refused as a control byte below.
    if (length > 0 && start[length - 1] == '\r') --length;
    if (length > kMaxCheckLineLength) return false;
    const std::string line(reinterpret_cast<const char*>(start), length);
    for (const char c : line) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte < ' ' || byte == 0x7F) return false;
    }
    if (line_number == 1) {
      if (line != kCheckFileHeader) return false;
      continue;
    }
    // A blank line is neither a comment nor a named line, so it fails ParseRecord and the file is
    // refused.
    if (!line.empty() && line[0] == kCommentMark) continue;
    std::string value;
    if (ParseNamed(line, kOldBuildWord, &value)) {
      if (old_named || !IsWord(value, kMaxCheckBuildLength)) return false;
      old_named = true;
      check->old_build = value;
    } else if (ParseNamed(line, kNewBuildWord, &value)) {
      if (new_named || !IsWord(value, kMaxCheckBuildLength)) return false;
      new_named = true;
      check->new_build = value;
    } else if (ParseNamed(line, kEndWord, &value)) {
      unsigned long long count = 0;
      // Since nothing may follow the end line, the count must equal every record read so far.
      if (!ParseCount(value, &count) || count != check->records.size()) {
        return false;
      }
      ended = true;
    } else {
      CheckRecord record;
      // Duplicates are found with FindCheckRecord's folding, so "Core.dll" repeats "core.dll". A
      // module and a base of the same name are allowed because the kinds differ.
      if (check->records.size() >= kMaxCheckRecords ||
          !ParseRecord(line, &record) ||
          FindCheckRecord(*check, record.kind, record.name.c_str()) !=
              nullptr) {
        return false;
      }
      check->records.push_back(record);
    }
  }
  if (!ended) return false;
  *bad_line = 0;
  return true;
}

std::string FormatCheckFile(const CheckFile& check,
                            const std::string& comment) {
  // CR LF, as the manifest beside it: Windows' own tools read it as lines.
  const char* const kEol = "\r\n";
  std::string text = std::string(kCheckFileHeader) + kEol;
  if (!comment.empty())
    text += std::string(1, kCommentMark) + " " + comment + kEol;
  // An empty build is left out, which the reader gives back as empty, "not named".
  if (!check.old_build.empty()) {
    text += std::string(kOldBuildWord) + " " + check.old_build + kEol;
  }
  if (!check.new_build.empty()) {
    text += std::string(kNewBuildWord) + " " + check.new_build + kEol;
  }
  for (const CheckRecord& record : check.records) {
    // The same field layout ParseRecord requires: single spaces, then two before the name.
    text += record.kind == CheckKind::kModule ? kModuleWord : kBaseWord;
    text += " " + std::to_string(record.bytes) + " " +
            DigestHex(record.digest) + "  " + record.name + kEol;
  }
  text +=
      std::string(kEndWord) + " " + std::to_string(check.records.size()) + kEol;
  return text;
}

CheckFileStatus ReadCheckFile(const char* path, CheckFile* check,
                              unsigned* bad_line) {
  *check = CheckFile();
  *bad_line = 0;
  // Looks at the attributes first so that only a missing file counts as kMissing; any other
  // failure, or a directory, counts as malformed.
  unsigned long attributes = 0;
  if (!platform::GetAttributes(path, &attributes)) {
    const platform::ErrorCode error = platform::LastError();
    if (error == platform::kErrorFileNotFound) return CheckFileStatus::kMissing;
    return CheckFileStatus::kMalformed;
  }
  platform::ReadFile* file = nullptr;
  if ((attributes & platform::kAttributeDirectory) != 0 ||
      !platform::OpenReadFile(path, &file)) {
    return CheckFileStatus::kMalformed;
  }
  std::vector<unsigned char> bytes;
  unsigned char chunk[kReadChunk];
  bool read = true;
  for (;;) {
    std::size_t got = 0;
    if (!platform::ReadBytes(file, chunk, sizeof chunk, &got)) {
      read = false;
      break;
    }
    if (got == 0) break;
    // Stops at the limit without reading on, so a too-long file is refused and is never held
    // whole.
    if (bytes.size() + got > kMaxCheckFileBytes) {
      read = false;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // Reached on every path once the file has opened, whether the read failed or not.
  platform::CloseReadFile(file);
  if (!read) return CheckFileStatus::kMalformed;
  if (!ParseCheckFile(bytes.data(), bytes.size(), check, bad_line)) {
    return CheckFileStatus::kMalformed;
  }
  return CheckFileStatus::kRead;
}

// A linear search that returns the first record matching both kind and folded name.
const CheckRecord* FindCheckRecord(const CheckFile& check, CheckKind kind,
                                   const char* name) {
  for (const CheckRecord& record : check.records) {
    if (record.kind == kind && SameName(record.name, name)) return &record;
  }
  return nullptr;
}

// High nibble first, lower case, 64 digits: the form ParseDigest reads back.
std::string DigestHex(const platform::Sha256Digest& digest) {
  std::string hex;
  for (const unsigned char byte : digest.bytes) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0x0F];
  }
  return hex;
}

// velmora-wine-regfile: the conversions scripts/wine_run.py needs between
// the native build's registry file and the key Wine imports and exports,
// and the drawing of a message box as text, made by the project's own code
// (regfile.h, text.h, codepage.h) so that the runner holds no second
// reader or writer of these formats. A native program of the Wine suite,
// never shipped.
//
//   velmora-wine-regfile get FILE KEY NAME
//       writes the text of NAME, a plain REG_SZ of KEY, without its zero
//       byte; exit 3 when FILE has no KEY, 4 when KEY has no such text
//   velmora-wine-regfile import FILE|- KEY OUT [NAME TEXT]
//       writes OUT for Wine's regedit: a version 5 file in UTF-16LE that
//       first deletes KEY, then holds every key of FILE ("-": none), with
//       NAME of KEY set to the REG_SZ TEXT
//   velmora-wine-regfile export FILE KEY OUT [NAME TEXT]
//       writes OUT in the native build's form (REGEDIT4) from FILE, a key
//       that regedit exported, with NAME of KEY set to the REG_SZ TEXT
//   velmora-wine-regfile block CAPTION
//       reads a text as UTF-16LE on standard input and writes it as the
//       native build's message block, in UTF-8
//
// Single-byte text stands for the UTF-16 unit of the same number both ways,
// as regfile.h reads a version 5 file. Exit 1 with a message on any error,
// 2 on a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/regfile.h"
#include "text/codepage.h"
#include "text/text.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoKey = 3;
constexpr int kNoValue = 4;

// The header line of regfile::Write's text, which a blank line follows.
constexpr char kHeader4[] = "REGEDIT4\r\n";
constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
constexpr unsigned char kUtf16Mark[] = {0xFF, 0xFE};

// The UTF-16 surrogates: high ones, then low ones.
constexpr char32_t kFirstHighSurrogate = 0xD800;
constexpr char32_t kFirstLowSurrogate = 0xDC00;
constexpr char32_t kLastLowSurrogate = 0xDFFF;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kReplacement = 0xFFFD;

int Fail(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "velmora-wine-regfile: %s %s: %s\n", what.c_str(),
               path.c_str(), errno != 0 ? std::strerror(errno) : "bad data");
  return kFailed;
}

bool ReadAll(std::FILE* file, std::string* bytes) {
  char buffer[65536];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (bytes->size() + count > regfile::kMaxFileBytes) return false;
    bytes->append(buffer, count);
  }
  return std::ferror(file) == 0;
}

bool ReadFile(const char* path, std::string* bytes) {
  errno = 0;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  const bool read = ReadAll(file, bytes);
  return std::fclose(file) == 0 && read;
}

bool WriteFile(const char* path, const std::string& bytes) {
  errno = 0;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

bool ParseFile(const char* path, regfile::Document* document) {
  std::string bytes;
  if (!ReadFile(path, &bytes)) return false;
  errno = 0;
  return regfile::Parse(reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size(), document);
}

// Sets NAME of KEY to the REG_SZ TEXT when the command line names one.
bool SetText(regfile::Document* document, const char* key_path, int argc,
             char** argv, int at) {
  if (argc == at) return true;
  if (argc != at + 2) return false;
  regfile::Key* key = regfile::FindKey(document, key_path);
  if (key == nullptr) return false;
  const std::string text = argv[at + 1];
  regfile::SetValue(key, argv[at], regfile::kTypeString,
                    reinterpret_cast<const unsigned char*>(text.c_str()),
                    text.size() + 1);
  return true;
}

int Get(const char* path, const char* key_path, const char* name) {
  regfile::Document document;
  if (!ParseFile(path, &document)) return Fail("cannot read", path);
  regfile::Key* key = regfile::FindKey(&document, key_path);
  if (key == nullptr) return kNoKey;
  const regfile::Value* value = regfile::FindValue(*key, name);
  if (value == nullptr || value->type != regfile::kTypeString ||
      value->data.empty() || value->data.back() != 0) {
    return kNoValue;
  }
  const std::size_t size = value->data.size() - 1;
  if (std::fwrite(value->data.data(), 1, size, stdout) != size ||
      std::fflush(stdout) != 0) {
    return Fail("cannot write", "the value");
  }
  return 0;
}

// Version 5 text as regedit reads it: UTF-16LE after its mark, each byte
// of the single-byte text one unit.
std::string Utf16FromSingleByte(const std::string& text) {
  std::string out(reinterpret_cast<const char*>(kUtf16Mark), sizeof kUtf16Mark);
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

int Import(int argc, char** argv) {
  const char* path = argv[2];
  const char* key_path = argv[3];
  regfile::Document document;
  if (std::strcmp(path, "-") != 0 && !ParseFile(path, &document)) {
    return Fail("cannot read", path);
  }
  if (!SetText(&document, key_path, argc, argv, 5)) {
    std::fprintf(stderr, "velmora-wine-regfile: %s holds no key %s\n", path,
                 key_path);
    return kFailed;
  }
  std::string text;
  errno = 0;
  if (!regfile::Write(document, &text)) return Fail("cannot convert", path);
  // Whatever the previous run left goes first, so that runs are
  // independent; then the keys, after REGEDIT4's own header line.
  const std::string version5 = std::string(kHeader5) + "\r\n\r\n[-" + key_path +
                               "]\r\n" + text.substr(std::strlen(kHeader4));
  if (!WriteFile(argv[4], Utf16FromSingleByte(version5))) {
    return Fail("cannot write", argv[4]);
  }
  return 0;
}

int Export(int argc, char** argv) {
  const char* path = argv[2];
  regfile::Document document;
  if (!ParseFile(path, &document)) return Fail("cannot read", path);
  if (!SetText(&document, argv[3], argc, argv, 5)) {
    std::fprintf(stderr, "velmora-wine-regfile: %s holds no key %s\n", path,
                 argv[3]);
    return kFailed;
  }
  std::string text;
  errno = 0;
  if (!regfile::Write(document, &text)) {
    std::fprintf(stderr,
                 "velmora-wine-regfile: %s holds what a single-byte file "
                 "cannot carry\n",
                 path);
    return kFailed;
  }
  if (!WriteFile(argv[4], text)) return Fail("cannot write", argv[4]);
  return 0;
}

// UTF-16LE to UTF-8; a unit that is half a pair alone stands for U+FFFD.
std::string Utf8FromUtf16(const std::string& bytes) {
  std::vector<char32_t> units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<unsigned char>(bytes[i]) |
                    static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= kFirstHighSurrogate && c <= kLastLowSurrogate) {
      const bool pair = c < kFirstLowSurrogate && i + 1 < units.size() &&
                        units[i + 1] >= kFirstLowSurrogate &&
                        units[i + 1] <= kLastLowSurrogate;
      if (pair) {
        c = kFirstSupplementary + ((c - kFirstHighSurrogate) << 10) +
            (units[i + 1] - kFirstLowSurrogate);
        ++i;
      } else {
        c = kReplacement;
      }
    }
    AppendUtf8(c, &out);
  }
  return out;
}

int Block(const char* caption) {
  std::string bytes;
  if (!ReadAll(stdin, &bytes)) return Fail("cannot read", "standard input");
  const std::string block = MessageBlock(caption, Utf8FromUtf16(bytes), "");
  if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() ||
      std::fflush(stdout) != 0) {
    return Fail("cannot write", "the block");
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: velmora-wine-regfile get FILE KEY NAME\n"
               "       velmora-wine-regfile import FILE|- KEY OUT [NAME TEXT]\n"
               "       velmora-wine-regfile export FILE KEY OUT [NAME TEXT]\n"
               "       velmora-wine-regfile block CAPTION\n");
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "get" && argc == 5) return Get(argv[2], argv[3], argv[4]);
  if (command == "import" && (argc == 5 || argc == 7)) {
    return Import(argc, argv);
  }
  if (command == "export" && (argc == 5 || argc == 7)) {
    return Export(argc, argv);
  }
  if (command == "block" && argc == 3) return Block(argv[2]);
  return Usage();
}

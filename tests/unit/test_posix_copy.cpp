// How the POSIX backend moves the bytes of a copy: in the kernel where it
// can, by read and write where it cannot, switching between the two in the
// middle of a file. Whatever way the bytes took, the target must hold
// exactly the source, every byte at its own offset.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scratch_dir.h"

namespace {

using scratch::ReadWholeFile;
using scratch::WriteWholeFile;

constexpr std::size_t kMiB = 1024 * 1024;

// Every 8 bytes hold their own offset, so a piece copied twice, dropped or
// put at the wrong place shows up as a mismatch, not as plausible data.
std::string Numbered(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t at = 0; at < size; ++at) {
    const std::uint64_t block = at / 8;
    text[at] = static_cast<char>(block >> (8 * (at % 8)));
  }
  return text;
}

class CopyTest : public scratch::ScratchTest {
 protected:
  CopyTest() : ScratchTest("velmora-copy") {}
};

TEST_F(CopyTest, EverySizeArrivesWholeAndInPlace) {
  // Around the read buffer (64 KiB) and the pieces the kernel is asked for
  // (2 MiB), and several pieces with a ragged end.
  const std::size_t sizes[] = {0,
                               1,
                               64 * 1024 + 1,
                               2 * kMiB - 1,
                               2 * kMiB,
                               2 * kMiB + 1,
                               9 * kMiB + 12345};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = Numbered(size);
    ASSERT_TRUE(WriteWholeFile(At("source.dll"), content));
    ASSERT_TRUE(
        WriteWholeFile(At("target.dll"), "old module, longer than some"));
    ASSERT_TRUE(platform::CopyFileOver(At("source.dll").c_str(),
                                       At("target.dll").c_str()));
    const std::string copied = ReadWholeFile(At("target.dll"));
    ASSERT_EQ(copied.size(), size);
    EXPECT_TRUE(copied == content) << "the bytes differ";
  }
}

// Sources the kernel will not copy into this file system: another file
// system (memory-backed), and a procfs file whose size reads as 0 although
// it has content. The copy falls back to reading and must still be whole.
TEST_F(CopyTest, SourcesTheKernelCannotCopyFromArriveWhole) {
  struct stat sandbox;
  ASSERT_EQ(stat(root_.c_str(), &sandbox), 0);
  int tried = 0;

  struct stat shm;
  const std::string elsewhere =
      "/dev/shm/velmora-copy-" + std::to_string(getpid());
  if (stat("/dev/shm", &shm) == 0 && shm.st_dev != sandbox.st_dev &&
      WriteWholeFile(elsewhere, Numbered(3 * kMiB + 7))) {
    ++tried;
    const bool copied =
        platform::CopyFileOver(elsewhere.c_str(), At("from-shm.dll").c_str());
    const std::string expected = ReadWholeFile(elsewhere);
    unlink(elsewhere.c_str());
    ASSERT_TRUE(copied);
    EXPECT_TRUE(ReadWholeFile(At("from-shm.dll")) == expected)
        << "the bytes differ";
  }

  const std::string expected = ReadWholeFile("/proc/version");
  if (!expected.empty()) {
    ++tried;
    ASSERT_TRUE(
        platform::CopyFileOver("/proc/version", At("version.txt").c_str()));
    EXPECT_EQ(ReadWholeFile(At("version.txt")), expected);
  }
  if (tried == 0) GTEST_SKIP() << "no second file system and no /proc here";
}

}  // namespace

namespace {

// The names in a folder, sorted, temporaries included.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The checked copy publishes only the bytes it hashed: a source that is not
// the expected content, by its bytes or its size alone, leaves the target
// old, no temporary, and error 13.
TEST_F(CopyTest, CheckedCopyPublishesOnlyTheExpectedBytes) {
  const std::string from = At("from.dll");
  const std::string to = At("to.dll");
  const std::string content = Numbered(3 * kMiB + 5);
  ASSERT_TRUE(WriteWholeFile(from, content));
  ASSERT_TRUE(WriteWholeFile(to, "old"));
  platform::Hash* hash = nullptr;
  ASSERT_TRUE(platform::HashBegin(&hash));
  ASSERT_TRUE(platform::HashData(
      hash, reinterpret_cast<const unsigned char*>(content.data()),
      content.size()));
  platform::Sha256Digest expected;
  ASSERT_TRUE(platform::HashEnd(hash, &expected));

  struct Case {
    const char* name;
    std::string source;
    unsigned long long expected_bytes;
  };
  std::string flipped = content;
  flipped[2 * kMiB] ^= 1;
  const Case cases[] = {
      {"one byte flipped", flipped, content.size()},
      {"cut short", content.substr(0, content.size() - 1), content.size()},
      {"longer", content + "x", content.size()},
      {"the size expected is another", content, content.size() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWholeFile(from, c.source));
    EXPECT_FALSE(platform::CopyFileOverChecked(from.c_str(), to.c_str(),
                                               expected, c.expected_bytes));
    EXPECT_EQ(platform::LastError(), platform::kErrorInvalidData);
    EXPECT_EQ(ReadWholeFile(to), "old");
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"from.dll", "to.dll"}));
  }
  ASSERT_TRUE(WriteWholeFile(from, content));
  ASSERT_TRUE(platform::CopyFileOverChecked(from.c_str(), to.c_str(), expected,
                                            content.size()));
  EXPECT_TRUE(ReadWholeFile(to) == content);
}

}  // namespace

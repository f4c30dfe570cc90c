// Files opened for appending (a log), natively, against the contract of
// OpenAppendFile: what is there stays, each write lands at the end, and
// what Windows refuses is refused here too, even to root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "scratch_dir.h"

namespace {

// Fixture that hands each test its own scratch folder, and an Append helper that writes a string's
// raw bytes through the backend.
class AppendTest : public scratch::ScratchTest {
 protected:
  AppendTest() : ScratchTest("velmora-append") {}

  bool Append(platform::AppendFile* file, const std::string& text) {
    return platform::AppendBytes(
        file, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
};

TEST_F(AppendTest, KeepsWhatIsThereAndCreatesWhatIsMissing) {
  ASSERT_TRUE(scratch::WriteWholeFile(At("update.log"), "first run\n"));
  struct Case {
    const char* name;  // as written to OpenAppendFile
    const char* file;  // as on disk
    const char* before;
    const char* after;
  };
  // The cases share one file and run in order: the second expects the text the first left, so
  // reordering them breaks the expectations.
  const Case kCases[] = {
      {"update.log", "update.log", "first run\n", "first run\nsecond run\n"},
      // Windows names: any letter case, backslashes.
      {"UPDATE.LOG", "update.log", "first run\nsecond run\n",
       "first run\nsecond run\nsecond run\n"},
      {"new.log", "new.log", nullptr, "second run\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.before != nullptr) {
      EXPECT_EQ(scratch::ReadWholeFile(At(c.file)), c.before);
    }
    platform::AppendFile* file = nullptr;
    // Built with a backslash instead of At, so the backend must turn the Windows-style separator
    // into a POSIX path.
    const std::string path = root_ + "\\" + c.name;
    ASSERT_TRUE(platform::OpenAppendFile(path.c_str(), &file))
        << platform::LastError();
    EXPECT_TRUE(Append(file, "second run\n"));
    platform::CloseAppendFile(file);
    EXPECT_EQ(scratch::ReadWholeFile(At(c.file)), c.after);
  }
}

TEST_F(AppendTest, TwoWritersBothLandAtTheEnd) {
  platform::AppendFile* first = nullptr;
  platform::AppendFile* second = nullptr;
  ASSERT_TRUE(platform::OpenAppendFile(At("shared.log").c_str(), &first));
  ASSERT_TRUE(platform::OpenAppendFile(At("shared.log").c_str(), &second));
  EXPECT_TRUE(Append(first, "one\n"));
  EXPECT_TRUE(Append(second, "two\n"));
  // With two handles, "three\n" must follow "two\n": a plain write at the first handle's own
  // offset, 4, would overwrite "two\n" instead.
  EXPECT_TRUE(Append(first, "three\n"));
  // Another process may read it meanwhile.
  EXPECT_EQ(scratch::ReadWholeFile(At("shared.log")), "one\ntwo\nthree\n");
  platform::CloseAppendFile(first);
  platform::CloseAppendFile(second);
  // Closing a null handle is part of the contract and must be tolerated.
  platform::CloseAppendFile(nullptr);
}

TEST_F(AppendTest, RefusesWhatWindowsRefuses) {
  ASSERT_TRUE(scratch::WriteWholeFile(At("readonly.log"), "kept\n"));
  // Root ignores permission bits, so the refusal expected below has to come from the backend
  // checking the mode itself.
  ASSERT_EQ(chmod(At("readonly.log").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(At("folder.log").c_str(), 0755), 0);
  // A FIFO, like a folder, is not a regular file and is expected to be refused as access denied.
  ASSERT_EQ(mkfifo(At("fifo.log").c_str(), 0644), 0);
  struct Case {
    std::string path;
    platform::ErrorCode error;
  };
  const Case kCases[] = {
      {At("readonly.log"), platform::kErrorAccessDenied},
      {At("folder.log"), platform::kErrorAccessDenied},
      {At("fifo.log"), platform::kErrorAccessDenied},
      {At("missing/new.log"), platform::kErrorPathNotFound},
      {At("bad|name.log"), platform::kErrorInvalidName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    platform::AppendFile* file = nullptr;
    EXPECT_FALSE(platform::OpenAppendFile(c.path.c_str(), &file));
    EXPECT_EQ(platform::LastError(), c.error);
  }
  EXPECT_EQ(scratch::ReadWholeFile(At("readonly.log")), "kept\n");
  // A failed open must not create the missing parent folder.
  EXPECT_FALSE(access(At("missing").c_str(), F_OK) == 0);
}

}  // namespace

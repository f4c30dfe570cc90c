// Where the process runs, natively: its current and temporary folders as
// the interface's Windows-1252 paths, the machine's name, and the local
// time with its offset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "scratch_dir.h"

namespace {

// Sets an environment variable for the scope, then restores it.
class ScopedVariable {
 public:
  // Unsets the variable when value is nullptr. The old value is copied into old_ because the
  // pointer getenv returns may be overwritten by the setenv or unsetenv below.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the variable exactly: one that was absent is unset again rather than left empty.
  // TempFolder, for one, reads an empty TMPDIR the same way it reads an absent one.
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // literal.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class ProcessTest : public scratch::ScratchTest {
 protected:
  // At and root_ come from scratch::ScratchTest; the two tests below rely on ScratchTest to give
  // them a scratch folder.
  ProcessTest() : ScratchTest("velmora-process") {}
};

TEST_F(ProcessTest, TheCurrentFolderIsGivenInTheInterfacesCodePage) {
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // "café" on disk is UTF-8; the interface speaks Windows-1252.
  const std::string folder = At("caf\xc3\xa9");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  char found[PATH_MAX];
  // All three calls run and their results are kept before chdir(saved). If an ASSERT failed while
  // still inside the scratch folder, the test would return and leave the process there.
  const bool ok = platform::CurrentFolder(found, sizeof found);
  const std::string expected = root_ + "/caf\xe9";
  // One byte short of the terminator's room, and just enough.
  char other[PATH_MAX];
  // expected.size() counts the converted path, which is one byte shorter than the UTF-8 name on
  // disk. This buffer holds every character but not the terminator, so the call must fail.
  // LastError is read at once, before the next call can replace it.
  const bool fits = platform::CurrentFolder(other, expected.size());
  const platform::ErrorCode error = platform::LastError();
  const bool fits_exactly = platform::CurrentFolder(other, expected.size() + 1);
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(fits);
  EXPECT_EQ(error, platform::kErrorMoreData);
  EXPECT_TRUE(fits_exactly);
  // What it gives resolves back to the folder.
  unsigned long attributes = 0;
  // The Windows-1252 path has to map back to the UTF-8 folder. Equality means only the directory
  // flag is set.
  EXPECT_TRUE(platform::GetAttributes(expected.c_str(), &attributes));
  EXPECT_EQ(attributes, platform::kAttributeDirectory);
}

// An unset or empty TMPDIR falls back to /tmp. Trailing slashes are dropped, except for a lone
// "/". UTF-8 in TMPDIR comes back as Windows-1252.
TEST(TempFolder, ComesFromTmpdirOrIsTmp) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* folder;
  };
  const Case kCases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp", "/var/tmp"},
      {"/var/tmp//", "/var/tmp"},
      {"/", "/"},
      {"/srv/caf\xc3\xa9/", "/srv/caf\xe9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    ScopedVariable tmpdir("TMPDIR", c.tmpdir);
    char folder[64];
    ASSERT_TRUE(platform::TempFolder(folder, sizeof folder));
    EXPECT_STREQ(folder, c.folder);
  }
  ScopedVariable tmpdir("TMPDIR", "/var/tmp");
  char folder[sizeof "/var/tmp"];
  // sizeof "/var/tmp" is 9: eight characters and the terminator. Size 8 fails with kErrorMoreData,
  // and 9 fits exactly.
  EXPECT_FALSE(platform::TempFolder(folder, sizeof "/var/tmp" - 1));
  EXPECT_EQ(platform::LastError(), platform::kErrorMoreData);
  EXPECT_TRUE(platform::TempFolder(folder, sizeof "/var/tmp"));
}

TEST(ComputerName, IsTheHostNameUpToItsFirstDot) {
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back because gethostname need not terminate a
  // truncated name.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected = host;
  // With no dot, find gives npos and substr keeps the whole name.
  expected = expected.substr(0, expected.find('.'));
  char name[HOST_NAME_MAX + 1];
  ASSERT_TRUE(platform::ComputerName(name, sizeof name));
  EXPECT_EQ(name, expected);
  EXPECT_FALSE(platform::ComputerName(name, expected.size()));
  EXPECT_EQ(platform::LastError(), platform::kErrorMoreData);
}

TEST(LocalTime, IsTheClockInTheZoneWithItsOffset) {
  struct Case {
    const char* zone;
    int offset_minutes;
  };
  const Case kCases[] = {
      {"UTC0", 0},
      {"<+0530>-5:30", 330},
      {"<-03>3", -180},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zone);
    // A POSIX TZ offset is what is added to local time to reach UTC. So "-5:30" is 330 minutes
    // east, and "3" is 180 minutes west.
    ScopedVariable zone("TZ", c.zone);
    tzset();
    const time_t before = time(nullptr);
    platform::LocalTime now;
    platform::LocalTimeNow(&now);
    EXPECT_EQ(now.utc_offset_minutes, c.offset_minutes);
    // The fields, less the offset, are UTC now (to the second).
    struct tm utc = {};
    utc.tm_year = now.year - 1900;
    utc.tm_mon = now.month - 1;
    utc.tm_mday = now.day;
    utc.tm_hour = now.hour;
    utc.tm_min = now.minute;
    utc.tm_sec = now.second;
    // timegm reads the fields as UTC, and taking off the offset turns local wall time into UTC
    // seconds. For example, with +330 it subtracts 19800 seconds. Milliseconds are dropped, so the
    // result is bounded by the two whole-second readings.
    const time_t read = timegm(&utc) - now.utc_offset_minutes * 60;
    EXPECT_GE(read, before);
    EXPECT_LE(read, time(nullptr));
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LT(now.millisecond, 1000);
  }
  tzset();
}

}  // namespace

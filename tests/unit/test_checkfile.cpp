// The check file: its one writer read back by its one reader, the strict
// reader's refusals, and the SHA-256 of the platform against known values.
#include <string>
#include <vector>

#include "deploy/verify.h"
#include "gtest/gtest.h"
#include "manifest/checkfile.h"
#include "platform/platform.h"
#include "scratch_dir.h"

namespace {

// Sixty-four hex characters is the length of a SHA-256 digest written as hex. Both digests are
// lower-case, so DigestHex output can be compared with them directly, even after the reader has
// been given upper-case digits.
const std::string kDigestA(64, 'a');
const std::string kDigestB =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// ParseCheckFile takes raw bytes and a length, not a terminated string. This lets the cases below
// put a zero byte inside the text and still have every byte read.
bool Parse(const std::string& text, CheckFile* check, unsigned* bad_line) {
  return ParseCheckFile(reinterpret_cast<const unsigned char*>(text.data()),
                        text.size(), check, bad_line);
}

// A complete file in the writer's own form, with CRLF after every line including the last. Its
// lines are: 1 the header, 2 the comment, 3 and 4 the builds, 5 and 6 the records, 7 "end 2". Each
// record is "kind bytes digest", two spaces, then the name. The count on the end line matches the
// two records. The refusal cases cut this text and expect the line numbers listed here.
std::string Good() {
  return "velmora-check 1\r\n"
         "# a comment\r\n"
         "old-build 4.2.0\r\n"
         "new-build 4.2.1\r\n"
         "module 26 " +
         kDigestA +
         "  core.dll\r\n"
         "base 20 " +
         kDigestB +
         "  elmdll\\core.dll\r\n"
         "end 2\r\n";
}

TEST(CheckFile, ReadsWhatItsWriterWrites) {
  CheckFile check;
  // Starts at a value the reader would never report, so the next checks prove that a successful
  // parse writes 0 into bad_line.
  unsigned bad_line = 99;
  ASSERT_TRUE(Parse(Good(), &check, &bad_line));
  EXPECT_EQ(bad_line, 0u);
  EXPECT_EQ(check.old_build, "4.2.0");
  EXPECT_EQ(check.new_build, "4.2.1");
  ASSERT_EQ(check.records.size(), 2u);
  EXPECT_EQ(check.records[0].kind, CheckKind::kModule);
  EXPECT_EQ(check.records[0].bytes, 26u);
  EXPECT_EQ(DigestHex(check.records[0].digest), kDigestA);
  EXPECT_EQ(check.records[1].kind, CheckKind::kBase);
  EXPECT_EQ(check.records[1].name, "elmdll\\core.dll");
  EXPECT_EQ(DigestHex(check.records[1].digest), kDigestB);
  // The writer gives the same bytes back (the comment as given).
  EXPECT_EQ(FormatCheckFile(check, "a comment"), Good());
  // Names compare as Windows compares them in a path.
  EXPECT_NE(FindCheckRecord(check, CheckKind::kBase, "ELMDLL/Core.DLL"),
            nullptr);
  // A lookup needs both the kind and the name to match. The base record's name asked for as a
  // module finds nothing, because the only module record is named core.dll.
  EXPECT_EQ(FindCheckRecord(check, CheckKind::kModule, "elmdll\\core.dll"),
            nullptr);
  // LF alone reads the same; upper-case digits too (Get-FileHash).
  std::string lf = Good();
  // Each pass searches again from the start after the erase, so every CR goes and the text is left
  // with LF line ends only.
  for (std::size_t at; (at = lf.find('\r')) != std::string::npos;) {
    lf.erase(at, 1);
  }
  CheckFile again;
  ASSERT_TRUE(Parse(lf, &again, &bad_line));
  std::string upper = Good();
  // Only the first record's digest is made upper-case. Reading back lower-case hex shows the
  // digest is held as bytes, not as the text it was read from.
  upper.replace(upper.find(kDigestA), 64, std::string(64, 'A'));
  ASSERT_TRUE(Parse(upper, &again, &bad_line));
  EXPECT_EQ(DigestHex(again.records[0].digest), kDigestA);
}

TEST(CheckFile, RefusesEveryMalformedOrCutFile) {
  struct Case {
    const char* name;
    std::string text;
    unsigned bad_line;
  };
  const std::string good = Good();
  const std::string record = "module 26 " + kDigestA + "  core.dll\r\n";
  const Case cases[] = {
      {"empty", "", 1},
      {"cut before the end line", good.substr(0, good.find("end 2")), 7},
      {"cut inside a line", good.substr(0, good.size() - 3), 7},
      {"no line end after end", good.substr(0, good.size() - 2), 7},
      {"cut inside the digest", good.substr(0, good.find(kDigestA) + 10), 5},
      {"other header", "velmora-check 2\r\nend 0\r\n", 1},
      {"end counts other records", "velmora-check 1\r\n" + record + "end 2\r\n",
       3},
      {"line after end", good + "# late\r\n", 8},
      {"blank line", "velmora-check 1\r\n\r\nend 0\r\n", 2},
      {"unknown word", "velmora-check 1\r\nfile 1 x\r\nend 0\r\n", 2},
      {"one space before the name",
       "velmora-check 1\r\nmodule 26 " + kDigestA + " core.dll\r\nend 1\r\n",
       2},
      {"short digest",
       "velmora-check 1\r\nmodule 26 " + kDigestA.substr(1) +
           "  core.dll\r\nend 1\r\n",
       2},
      {"not hex",
       "velmora-check 1\r\nmodule 26 " + std::string(64, 'g') +
           "  core.dll\r\nend 1\r\n",
       2},
      {"size not a number",
       "velmora-check 1\r\nmodule 2x " + kDigestA + "  core.dll\r\nend 1\r\n",
       2},
      {"size overflows",
       "velmora-check 1\r\nmodule 99999999999999999999 " + kDigestA +
           "  core.dll\r\nend 1\r\n",
       2},
      {"no name",
       "velmora-check 1\r\nmodule 26 " + kDigestA + "  \r\nend 1\r\n", 2},
      {"blank in the name",
       "velmora-check 1\r\nmodule 26 " + kDigestA +
           "  my core.dll\r\nend 1\r\n",
       2},
      {"module twice, other case",
       "velmora-check 1\r\n" + record + "module 26 " + kDigestB +
           "  CORE.DLL\r\nend 2\r\n",
       3},
      {"old build twice",
       "velmora-check 1\r\nold-build 1\r\nold-build 1\r\nend 0\r\n", 3},
      {"empty build", "velmora-check 1\r\nold-build \r\nend 0\r\n", 2},
      {"lone CR", "velmora-check 1\r\nold-build 1\r2\r\nend 0\r\n", 2},
      {"zero byte",
       std::string("velmora-check 1\r\nold-build 1\0", 29) + "\r\nend 0\r\n",
       2},
  };
  // Each case starts with a fresh CheckFile and bad_line at 0, so a case passes only if the reader
  // sets the expected line itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFile check;
    unsigned bad_line = 0;
    EXPECT_FALSE(Parse(c.text, &check, &bad_line));
    EXPECT_EQ(bad_line, c.bad_line);
  }
}

TEST(CheckFile, ManyRecordsUpToTheLimit) {
  CheckFile check;
  // The names m0.dll, m1.dll and so on are all distinct, so no record is refused as a duplicate.
  // Only the record count is under test.
  for (std::size_t i = 0; i < kMaxCheckRecords; ++i) {
    CheckRecord record;
    record.name = "m" + std::to_string(i) + ".dll";
    record.bytes = i;
    check.records.push_back(record);
  }
  const std::string text = FormatCheckFile(check, "");
  CheckFile read;
  unsigned bad_line = 0;
  ASSERT_TRUE(Parse(text, &read, &bad_line));
  EXPECT_EQ(read.records.size(), kMaxCheckRecords);
  CheckRecord extra;
  extra.name = "one-more.dll";
  check.records.push_back(extra);
  // The writer still formats one record past kMaxCheckRecords. It is the reader that refuses the
  // result.
  EXPECT_FALSE(Parse(FormatCheckFile(check, ""), &read, &bad_line));
}

// The platform's SHA-256 (libcrypto here; CNG on Windows, where the
// e2e scenarios compare its hashes with these same known ones).
TEST(Hash, KnownDigests) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // An empty path means the scratch folder could not be made, and the file half of each case would
  // have nowhere to go.
  scratch::ScratchDir dir("velmora-hash");
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    platform::Hash* hash = nullptr;
    ASSERT_TRUE(platform::HashBegin(&hash));
    // In uneven pieces: the hash must not depend on them.
    for (std::size_t at = 0; at < c.data.size(); at += 7777) {
      const std::size_t size = std::min<std::size_t>(7777, c.data.size() - at);
      ASSERT_TRUE(platform::HashData(
          hash, reinterpret_cast<const unsigned char*>(c.data.data()) + at,
          size));
    }
    platform::Sha256Digest digest;
    ASSERT_TRUE(platform::HashEnd(hash, &digest));
    EXPECT_EQ(DigestHex(digest), c.digest);

    // The same path is rewritten for each case, so HashFile always reads this case's data.
    const std::string path = dir.At("file");
    ASSERT_TRUE(scratch::WriteWholeFile(path, c.data));
    // Starts at 1, so the empty case proves that HashFile writes the byte count 0 rather than
    // leaving it unset.
    unsigned long long bytes = 1;
    ASSERT_TRUE(HashFile(path.c_str(), &digest, &bytes));
    EXPECT_EQ(DigestHex(digest), c.digest);
    EXPECT_EQ(bytes, c.data.size());
  }
}

}  // namespace

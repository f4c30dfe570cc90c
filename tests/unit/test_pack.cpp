// velmora-pack's steps on their own: the letter case it folds, the parts
// it cuts the lines into, the manifest text of a part, its arguments, and
// the self-check seeing a line that pack got wrong.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pack/pack.h"
#include "platform/posix/syscalls.h"
#include "scratch_dir.h"

namespace {

pack::Line MakeLine(const char* module, const char* folder,
                    const char* action = "") {
  pack::Line line;
  std::strcpy(line.entry.module_name, module);
  std::strcpy(line.entry.folder_word, folder);
  std::strcpy(line.entry.action_word, action);
  return line;
}

TEST(PackFoldCase, FoldsTheLettersOfWindows1252Only) {
  EXPECT_EQ(pack::FoldCase("Core.dll"), "CORE.DLL");
  // é, š, œ, ž, ÿ and their capitals; ÷ and × are not letters.
  EXPECT_EQ(pack::FoldCase("\xE9\x9A\x9C\x9E\xFF"), "\xC9\x8A\x8C\x8E\x9F");
  EXPECT_EQ(pack::FoldCase("\xF7\xD7\xDF"), "\xF7\xD7\xDF");
  EXPECT_EQ(pack::FoldCase("elmdll\\Sub\\x"), "ELMDLL\\SUB\\X");
}

TEST(PackParts, FiftyLinesAPartAndTheBuildNumberLast) {
  std::vector<pack::Line> lines;
  for (int i = 0; i < 100; ++i) {
    lines.push_back(
        MakeLine(("m" + std::to_string(i) + ".txt").c_str(), "root"));
  }
  std::vector<pack::Part> parts;
  pack::SplitIntoParts("OUT", lines, "4.2.1", &parts);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].folder, "OUT\\1");
  EXPECT_EQ(parts[2].folder, "OUT\\3");
  EXPECT_EQ(parts[0].lines.size(), 50u);
  EXPECT_EQ(parts[1].lines.size(), 50u);
  ASSERT_EQ(parts[2].lines.size(), 1u);
  EXPECT_STREQ(parts[2].lines[0].entry.module_name, "_BuildNumber");
  EXPECT_EQ(parts[1].lines[49].line, 50u);

  // 49 lines and the build number fit one part, written into OUT itself.
  lines.resize(49);
  pack::SplitIntoParts("OUT", lines, "4.2.1", &parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].folder, "OUT");
  EXPECT_EQ(parts[0].lines.size(), 50u);
}

TEST(PackParts, NoTwoModulesOfAPartShareAFileOrAFolderOfIt) {
  const std::vector<pack::Line> lines = {
      MakeLine("core.dll", "root"),    MakeLine("CORE.DLL", "elmdll"),
      MakeLine("sub", "root"),         MakeLine("sub\\x.dll", "elmdll"),
      MakeLine("other.dll", "elmdll"),
  };
  std::vector<pack::Part> parts;
  pack::SplitIntoParts("OUT", lines, nullptr, &parts);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].lines.size(), 3u);
  EXPECT_STREQ(parts[0].lines[0].entry.module_name, "core.dll");
  EXPECT_STREQ(parts[0].lines[1].entry.module_name, "sub");
  EXPECT_STREQ(parts[0].lines[2].entry.module_name, "other.dll");
  ASSERT_EQ(parts[1].lines.size(), 2u);
  EXPECT_STREQ(parts[1].lines[0].entry.module_name, "CORE.DLL");
  EXPECT_STREQ(parts[1].lines[1].entry.module_name, "sub\\x.dll");
}

TEST(PackParts, NothingToCarryIsOneEmptyPart) {
  std::vector<pack::Part> parts;
  pack::SplitIntoParts("OUT", {}, nullptr, &parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].lines.empty());
  EXPECT_EQ(pack::ManifestText(parts[0]), "");
}

TEST(PackManifest, OneLineAnEntryWithCrLf) {
  pack::Part part;
  part.lines = {MakeLine("core.dll", "elmdll"),
                MakeLine("new.exe", "root", "_AddModule"),
                MakeLine("_BuildNumber", "4.2.1")};
  EXPECT_EQ(pack::ManifestText(part),
            "core.dll elmdll\r\nnew.exe root _AddModule\r\n"
            "_BuildNumber 4.2.1\r\n");
}

TEST(PackArguments, TakesTheUsageAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"old", "new", "out"}, true},
      {{"--json", "--build", "4.2.1", "--install-dir", "C:\\V", "o", "n", "u"},
       true},
      {{"o", "n", "u", "--json"}, true},
      {{"--", "-o", "n", "u"}, true},
      {{"o", "n"}, false},
      {{"o", "n", "u", "x"}, false},
      {{"--build", "4 2", "o", "n", "u"}, false},
      {{"--build", "", "o", "n", "u"}, false},
      {{"--build", "1", "--build", "2", "o", "n", "u"}, false},
      {{"--install-dir", "", "o", "n", "u"}, false},
      {{"--verbose", "o", "n", "u"}, false},
      {{"o", "n", "u", "--build"}, false},
  };
  for (const Case& test : cases) {
    std::vector<char*> argv;
    std::vector<std::string> copies = test.args;
    for (std::string& arg : copies) argv.push_back(&arg[0]);
    pack::Arguments parsed;
    EXPECT_EQ(pack::ParseArguments(static_cast<int>(argv.size()), argv.data(),
                                   &parsed),
              test.ok)
        << testing::PrintToString(test.args);
  }
}

bool EnterFolder(const char* folder) { return chdir(folder) == 0; }

class PackSelfCheck : public scratch::ScratchTest {
 protected:
  PackSelfCheck() : ScratchTest("velmora-pack-check") {}
  void TearDown() override {
    // The check enters the part's folder; leave it before it goes.
    ASSERT_EQ(chdir("/"), 0);
  }
};

// Lines that the planner does not predict as pack says are reported as
// faults of pack, with what the planner predicts, and give status 3.
TEST_F(PackSelfCheck, ReportsALineThePlannerDoesNotPredictAsABug) {
  ASSERT_EQ(mkdir(At("old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("old/elmdll").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
  ASSERT_TRUE(scratch::WriteWholeFile(At("old/kept.txt"), "old"));
  ASSERT_TRUE(scratch::WriteWholeFile(At("out/new.dll"), "new"));
  ASSERT_TRUE(scratch::WriteWholeFile(At("out/kept.txt"), "new"));
  // A DLL that OLD lacks, written without _AddModule: the updater skips it.
  // And a line whose manifest words are not the line's.
  ASSERT_TRUE(scratch::WriteWholeFile(At("out/vlmfile.upd"),
                                      "new.dll elmdll\r\nkept.txt Root\r\n"));
  pack::Result result;
  pack::Part part;
  part.folder = At("out");
  part.lines = {MakeLine("new.dll", "elmdll"), MakeLine("kept.txt", "root")};
  part.lines[0].line = 1;
  part.lines[1].line = 2;
  part.lines[1].replaces = true;
  result.parts.push_back(part);
  pack::CheckParts(At("old"), nullptr, EnterFolder, &result);

  ASSERT_EQ(result.bugs.size(), 2u);
  EXPECT_EQ(result.bugs[0].line, 1u);
  EXPECT_EQ(result.bugs[0].text, "predicted skip");
  EXPECT_EQ(result.bugs[1].line, 2u);
  EXPECT_EQ(result.bugs[1].text,
            "the line reads back with other words than were written");
  EXPECT_EQ(pack::ExitStatus(result), 3);
  std::string json;
  pack::WriteJson(result, &json);
  EXPECT_NE(json.find("\"verdict\": \"pack-bug\""), std::string::npos) << json;
  std::string text;
  pack::WriteText(result, &text);
  EXPECT_NE(text.find("FAILED, a fault of velmora-pack:\n"
                      "  the update, line 1: predicted skip\n"),
            std::string::npos)
      << text;

  // Written as the updater reads it, the same part passes.
  result.bugs.clear();
  ASSERT_EQ(unlink(At("out/vlmfile.upd").c_str()), 0);
  ASSERT_TRUE(scratch::WriteWholeFile(
      At("out/vlmfile.upd"), "new.dll elmdll _AddModule\r\nkept.txt root\r\n"));
  std::strcpy(result.parts[0].lines[0].entry.action_word, "_AddModule");
  pack::CheckParts(At("old"), nullptr, EnterFolder, &result);
  EXPECT_TRUE(result.bugs.empty());
  EXPECT_EQ(pack::ExitStatus(result), 0);
}

// A failure keeps its cause: the operation, the file it met (of OLD, of
// NEW or in OUT) and the code of the call that failed.
ssize_t DiskFullWrite(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

class PackFailure : public scratch::ScratchTest {
 protected:
  PackFailure() : ScratchTest("velmora-pack-failure") {}
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_EQ(mkdir(At("old").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("new").c_str(), 0755), 0);
  }
  void TearDown() override {
    posix_syscalls::Reset();
    ASSERT_EQ(chdir("/"), 0);
  }
  int Pack(std::string* error) {
    pack::Arguments arguments;
    const std::string old_tree = At("old");
    const std::string new_tree = At("new");
    const std::string out = At("out");
    arguments.old_tree = old_tree.c_str();
    arguments.new_tree = new_tree.c_str();
    arguments.out = out.c_str();
    std::string report;
    return pack::RunPack(arguments, EnterFolder, &report, error);
  }
};

// OLD's copy cannot be read (the POSIX build opens no FIFO as a file):
// OLD's file is named, not NEW's, with the code of the open.
TEST_F(PackFailure, AnUnreadableFileOfOldIsNamedWithItsCode) {
  ASSERT_EQ(mkfifo(At("old/a.txt").c_str(), 0644), 0);
  ASSERT_TRUE(scratch::WriteWholeFile(At("new/a.txt"), ""));
  std::string error;
  EXPECT_EQ(Pack(&error), pack::kExitNothing);
  EXPECT_EQ(error,
            "velmora-pack: cannot read " + At("old") + "\\a.txt (error 5)\n");
}

// NEW's file cannot be read when it is copied into OUT: NEW's file is
// named, as read.
TEST_F(PackFailure, AnUnreadableFileOfNewIsNamedAsRead) {
  ASSERT_EQ(mkfifo(At("new/b.txt").c_str(), 0644), 0);
  std::string error;
  EXPECT_EQ(Pack(&error), pack::kExitNothing);
  EXPECT_EQ(error, "velmora-pack: cannot read " + At("new") +
                       "\\b.txt (error 5); the update folder is incomplete: "
                       "delete it\n");
}

// OUT cannot be written (the disk is full): the file in OUT is named, with
// the code of the write, not the file of NEW that was only read.
TEST_F(PackFailure, AnUnwritableOutIsNamedWithItsCode) {
  ASSERT_TRUE(scratch::WriteWholeFile(At("new/c.txt"), "new"));
  posix_syscalls::calls.write = DiskFullWrite;
  std::string error;
  EXPECT_EQ(Pack(&error), pack::kExitNothing);
  EXPECT_EQ(error, "velmora-pack: cannot write " + At("out") +
                       "\\c.txt (error 112); the update folder is "
                       "incomplete: delete it\n");
}

}  // namespace

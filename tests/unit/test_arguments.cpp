// The updater's command line: read the old way without a switch, word by
// word with one.
#include <string>

#include "gtest/gtest.h"
#include "run/arguments.h"

namespace {

struct Case {
  const char* text;
  bool removal;
  bool quiet;
  const char* log_path;
  const char* not_understood;  // null: understood
};

TEST(Arguments, SwitchesModeWordAndLog) {
  const Case cases[] = {
      // Without a switch, as always: the first six characters alone.
      {"", false, false, "", nullptr},
      {"remove", true, false, "", nullptr},
      {"removed now", true, false, "", nullptr},
      {"remove /bogus", true, false, "", nullptr},
      {"/bogus", false, false, "", nullptr},
      {"\"remove\"", false, false, "", nullptr},
      {"/quietly", false, false, "", nullptr},
      // Every spelling of the unattended switch, any case, either side.
      {"/quiet", false, true, "", nullptr},
      {"/QN", false, true, "", nullptr},
      {"/Silent", false, true, "", nullptr},
      {"/VERYSILENT", false, true, "", nullptr},
      {"/s", false, true, "", nullptr},
      {"--quiet", false, true, "", nullptr},
      {"--Silent", false, true, "", nullptr},
      {"/quiet remove", true, true, "", nullptr},
      {"REMOVE\t/qn", true, true, "", nullptr},
      // The log, in its three forms, quoted or not, with or without /quiet.
      {"/log=C:\\a.log", false, false, "C:\\a.log", nullptr},
      {"/LOG C:\\a.log /quiet", false, true, "C:\\a.log", nullptr},
      {"--log C:\\a.log", false, false, "C:\\a.log", nullptr},
      {"--log=C:\\a.log remove", true, false, "C:\\a.log", nullptr},
      {"/log \"C:\\My Logs\\a.log\" /s", false, true, "C:\\My Logs\\a.log",
       nullptr},
      {"/log=\"C:\\My Logs\\a.log\"", false, false, "C:\\My Logs\\a.log",
       nullptr},
      // What is not understood once a switch is named.
      {"/quiet /bogus", false, true, "", "/bogus"},
      {"/quiet removed", false, true, "", "removed"},
      {"/quiet /log", false, true, "", "/log"},
      {"/log /quiet", false, true, "", "/log"},
      {"/quiet /log=", false, true, "", "/log="},
      {"/quiet update", false, true, "", "update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Arguments arguments;
    ParseArguments(c.text, &arguments);
    EXPECT_EQ(arguments.removal, c.removal);
    EXPECT_EQ(arguments.quiet, c.quiet);
    EXPECT_EQ(std::string(arguments.log_path), c.log_path);
    EXPECT_EQ(arguments.understood, c.not_understood == nullptr);
    if (c.not_understood != nullptr) {
      EXPECT_EQ(std::string(arguments.not_understood), c.not_understood);
    }
  }
}

TEST(Arguments, LongWordsAreNeverCutIntoAnotherMeaning) {
  // A log path longer than any path is flagged, not cut to another file.
  const std::string path = "C:\\" + std::string(400, 'p') + ".log";
  Arguments arguments;
  ParseArguments(("/quiet /log=" + path).c_str(), &arguments);
  EXPECT_TRUE(arguments.understood);
  EXPECT_TRUE(arguments.log_path_too_long);
  // A word of any length that is not understood is named, shortened.
  const std::string word = "/" + std::string(5000, 'x');
  ParseArguments(("/quiet " + word).c_str(), &arguments);
  EXPECT_FALSE(arguments.understood);
  EXPECT_EQ(std::string(arguments.not_understood),
            word.substr(0, kArgumentWordCapacity - 1));
}

}  // namespace

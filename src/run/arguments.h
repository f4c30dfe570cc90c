// The updater's command line. Without any switch the argument text is read
// as it always was: removal when its first six characters are "remove",
// ignoring case, and an update otherwise, whatever else it holds. A
// command line that names a switch is read word by word, as deployment
// tools write them: the switches for an unattended run (/quiet, /qn,
// /silent, /verysilent, /s, --quiet, --silent), the log (/log=PATH,
// /log PATH, --log PATH, --log=PATH), in any letter case and any order,
// and at most the mode word "remove". Words are separated by blanks;
// double quotation marks group blanks into a word and are dropped.
#ifndef VELMORA_RUN_ARGUMENTS_H
#define VELMORA_RUN_ARGUMENTS_H

#include <cstddef>

// The longest word kept: a log path as long as any path, or the word that
// was not understood, as much of it as the message can name.
constexpr std::size_t kArgumentWordCapacity = 260;

struct Arguments {
  bool removal = false;    // removal mode, else update mode
  bool quiet = false;      // an unattended run was asked for
  bool understood = true;  // false: a word is neither switch nor mode
  char log_path[kArgumentWordCapacity] = {};        // empty: no /log
  bool log_path_too_long = false;                   // /log named a longer path
  char not_understood[kArgumentWordCapacity] = {};  // the first such word
};

// True when the argument text asks for removal mode as it always has: its
// first six characters are "remove", ignoring ASCII case.
bool IsRemoveArgument(const char* arguments);

// Reads the argument text (the command line after the program's name).
void ParseArguments(const char* text, Arguments* arguments);

#endif  // VELMORA_RUN_ARGUMENTS_H

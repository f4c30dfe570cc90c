// The updater's command line, read the old way unless it names a switch.
#include "run/arguments.h"

#include <cstring>

#include "text/text.h"

namespace {

constexpr char kRemoveArgument[] = "remove";

// The switches for an unattended run, as administrators type them for
// Windows Installer, Inno Setup and NSIS packages.
constexpr const char* kQuietSwitches[] = {
    "/quiet", "/qn", "/silent", "/verysilent", "/s", "--quiet", "--silent",
};
constexpr const char* kLogSwitches[] = {"/log", "--log"};

// Room for any word of the text; a longer word is cut, which only ever
// makes it a word that is not understood.
constexpr std::size_t kWordCapacity = 2 * kArgumentWordCapacity;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next word from *text into word (capacity bytes); false when none is
// left. *cut says whether the word did not fit.
bool NextWord(const char** text, char* word, std::size_t capacity, bool* cut) {
  const char* p = *text;
  while (IsBlank(*p)) ++p;
  if (*p == '\0') return false;
  std::size_t length = 0;
  bool quoted = false;
  *cut = false;
  for (; *p != '\0' && (quoted || !IsBlank(*p)); ++p) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (length + 1 < capacity) {
      word[length++] = *p;
    } else {
      *cut = true;
    }
  }
  word[length] = '\0';
  *text = p;
  return true;
}

bool IsQuietSwitch(const char* word) {
  for (const char* name : kQuietSwitches) {
    if (EqualsIgnoringCase(word, name)) return true;
  }
  return false;
}

// For a log switch: true, with *value at the path when it is joined by
// "=", or at null when the path is the next word.
bool IsLogSwitch(const char* word, const char** value) {
  for (const char* name : kLogSwitches) {
    const std::size_t length = std::strlen(name);
    if (!StartsWithIgnoringCase(word, name)) continue;
    if (word[length] == '\0') {
      *value = nullptr;
      return true;
    }
    if (word[length] == '=') {
      *value = word + length + 1;
      return true;
    }
  }
  return false;
}

bool NamesASwitch(const char* text) {
  char word[kWordCapacity];
  bool cut = false;
  const char* value = nullptr;
  while (NextWord(&text, word, sizeof word, &cut)) {
    if (IsQuietSwitch(word) || IsLogSwitch(word, &value)) return true;
  }
  return false;
}

void NotUnderstood(Arguments* arguments, const char* word) {
  if (!arguments->understood) return;
  arguments->understood = false;
  FormatText(arguments->not_understood, sizeof arguments->not_understood,
             "%.*s", static_cast<int>(kArgumentWordCapacity - 1), word);
}

void SetLogPath(Arguments* arguments, const char* path, bool cut) {
  if (*path == '\0') return;
  if (cut || !FormatText(arguments->log_path, sizeof arguments->log_path, "%s",
                         path)) {
    arguments->log_path_too_long = true;
    FormatText(arguments->log_path, sizeof arguments->log_path, "%.*s",
               static_cast<int>(kArgumentWordCapacity - 1), path);
  }
}

}  // namespace

bool IsRemoveArgument(const char* arguments) {
  return StartsWithIgnoringCase(arguments, kRemoveArgument);
}

void ParseArguments(const char* text, Arguments* arguments) {
  *arguments = Arguments();
  if (!NamesASwitch(text)) {
    arguments->removal = IsRemoveArgument(text);
    return;
  }
  char word[kWordCapacity];
  bool cut = false;
  while (NextWord(&text, word, sizeof word, &cut)) {
    const char* value = nullptr;
    if (IsQuietSwitch(word)) {
      arguments->quiet = true;
    } else if (EqualsIgnoringCase(word, kRemoveArgument)) {
      arguments->removal = true;
    } else if (IsLogSwitch(word, &value)) {
      char switch_word[kWordCapacity];
      FormatText(switch_word, sizeof switch_word, "%s", word);
      if (value == nullptr) {
        // The path is the next word; a switch is never taken for one.
        const char* rest = text;
        if (!NextWord(&rest, word, sizeof word, &cut) || IsQuietSwitch(word) ||
            IsLogSwitch(word, &value)) {
          NotUnderstood(arguments, switch_word);
          continue;
        }
        text = rest;
        value = word;
      }
      if (*value == '\0') {
        NotUnderstood(arguments, switch_word);
        continue;
      }
      SetLogPath(arguments, value, cut);
    } else {
      NotUnderstood(arguments, word);
    }
  }
}

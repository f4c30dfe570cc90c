// The manifest read piece by piece through the updater's own reader, and
// the traps of its rules that each entry falls into.
#include <cstring>
#include <memory>

#include "deploy/paths.h"
#include "deploy/update.h"
#include "plan/plan.h"
#include "text/codepage.h"
#include "text/text.h"

namespace plan {

// Each note bit with its short name and its explanation; kNoteTextCount follows the array's
// length.
const NoteText kNoteTexts[] = {
    {kNoteExtensionCase, "extension-case",
     "the extension is .dll or .exe in other letter case: the updater takes "
     "it for another file, always installs it and never backs it up"},
    {kNoteFolderCase, "folder-case",
     "the folder word differs from \"root\", \"elmdll\" or an installed "
     "folder only in letter case: \"root\" and \"elmdll\" are matched "
     "exactly"},
    {kNoteActionWord, "action-word",
     "the action word is neither empty nor \"_AddModule\": it has no "
     "effect"},
    {kNoteBuildNumberCase, "build-number-case",
     "\"_BuildNumber\" in other letter case is a module name"},
    {kNoteLineCut, "line-cut",
     "part of a line longer than 998 characters: each piece of it is read "
     "as an entry of its own"},
    {kNoteAfterCtrlZ, "after-ctrl-z",
     "after a Ctrl-Z, which ends the manifest: never read"},
    {kNoteCrJoins, "cr-joins",
     "a CR without a line feed is dropped and joins the words on its two "
     "sides"},
    {kNoteAfterZeroByte, "after-zero-byte",
     "the bytes after a zero byte on this line are not read"},
    {kNoteEmptyModuleName, "empty-module-name",
     "a blank line or piece: the updater tries to copy a module with an "
     "empty name"},
    {kNoteAfterEntry50, "after-entry-50", "after the 50th entry: never read"},
};
const std::size_t kNoteTextCount = sizeof kNoteTexts / sizeof kNoteTexts[0];

namespace {

constexpr unsigned char kCarriageReturn = 0x0D;
// Ctrl-Z, which ends the manifest for the reader, as the after-ctrl-z note says.
constexpr unsigned char kEndOfFileMark = 0x1A;

// No module name and no long word: the empty piece that ReadIgnored leaves out.
bool IsEmptyPiece(const UpdateEntry& entry) {
  return entry.module_name[0] == '\0' && entry.long_word == LongWord::kNone;
}

// The pieces that a fresh reader makes of bytes the updater never reads,
// numbered from first_line on.
void ReadIgnored(const unsigned char* bytes, std::size_t size,
                 unsigned first_line, std::vector<UpdateEntry>* ignored) {
  std::unique_ptr<UpdateList> list(new UpdateList);
  ManifestReader reader;
  BeginManifest(&reader, list.get());
  FeedManifest(&reader, bytes, size);
  EndManifest(&reader);
  for (std::size_t i = 0; i < list->count; ++i) {
    UpdateEntry entry = list->entries[i];
    if (IsEmptyPiece(entry)) continue;
    entry.line = first_line + entry.line - 1;
    ignored->push_back(entry);
  }
}

}  // namespace

// Feeds the manifest to the updater's reader one byte at a time, so each entry is tied to the
// bytes that completed it and gets the facts those bytes show. When the reader stops early, the
// bytes after the stop go to a fresh reader that lists what is never read, by the cause of the
// stop.
void ScanManifest(const unsigned char* bytes, std::size_t size,
                  ManifestScan* scan) {
  scan->read.clear();
  scan->after_entry_50.clear();
  scan->after_ctrl_z.clear();
  std::unique_ptr<UpdateList> list(new UpdateList);
  ManifestReader reader;
  BeginManifest(&reader, list.get());

  PieceFacts facts;
  bool previous_cut = false;
  bool word_before_cr = false;  // the last byte before the pending CRs
  bool pending_cr = false;
  bool zero_seen = false;
  bool last_was_word = false;
  // Copies the newest entry with its facts, records whether it was cut mid-line and whether the
  // piece before it was cut, so both halves of a long line are noted, then clears the per-piece
  // state.
  auto take_piece = [&](bool cut) {
    ScannedPiece piece;
    piece.entry = list->entries[list->count - 1];
    piece.facts = facts;
    piece.facts.cut = cut;
    piece.facts.continues = previous_cut;
    scan->read.push_back(piece);
    previous_cut = cut;
    facts = PieceFacts();
    pending_cr = false;
    zero_seen = false;
    last_was_word = false;
  };

  std::size_t i = 0;
  bool stopped = false;
  for (; i < size; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == kCarriageReturn) {
      // Kept from the first CR of a run, so "ab\r\rcd" still counts as joined.
      if (!pending_cr) word_before_cr = last_was_word;
      pending_cr = true;
    } else if (byte != kEndOfFileMark) {
      const bool word = byte != '\0' && !IsManifestBlank(byte);
      // A word byte after CRs that followed a word byte: "a\rb" sets cr_joins.
      if (pending_cr && word_before_cr && word) facts.cr_joins = true;
      pending_cr = false;
      // Only a word byte after the zero byte sets after_zero; blanks after it do not.
      if (zero_seen && word) facts.after_zero = true;
      if (byte == '\0') zero_seen = true;
      last_was_word = word;
    }
    // A rise in count means this byte completed an entry; a completing byte other than a line feed
    // or Ctrl-Z marks a cut.
    const std::size_t before = list->count;
    const bool more = FeedManifest(&reader, &bytes[i], 1);
    if (list->count > before) {
      take_piece(byte != '\n' && byte != kEndOfFileMark);
    }
    // The reader stops at a Ctrl-Z or at the byte that completed the 50th entry; the byte tells
    // the two apart below.
    if (!more) {
      stopped = true;
      break;
    }
  }
  // With no stop, EndManifest takes a last line that has no line feed; that piece is never cut.
  if (!stopped) {
    const std::size_t before = list->count;
    EndManifest(&reader);
    if (list->count > before) take_piece(false);
    return;
  }
  // The bytes after the stopping byte, numbered on from the reader's current line.
  const unsigned char* rest = bytes + i + 1;
  const std::size_t rest_size = size - i - 1;
  if (bytes[i] == kEndOfFileMark) {
    ReadIgnored(rest, rest_size, reader.line, &scan->after_ctrl_z);
  } else {
    // The reader took the byte that completed the 50th entry.
    ReadIgnored(rest, rest_size, reader.line, &scan->after_entry_50);
  }
}

// Returns a bitmask of notes: the line-shape facts apply to every piece, and a piece with a long
// word gets no other note.
unsigned TrapNotes(const UpdateEntry& entry, const PieceFacts& facts,
                   const char* existing_folder) {
  unsigned notes = 0;
  if (facts.cut || facts.continues) notes |= kNoteLineCut;
  if (facts.cr_joins) notes |= kNoteCrJoins;
  if (facts.after_zero) notes |= kNoteAfterZeroByte;
  if (entry.long_word != LongWord::kNone) return notes;

  // Any action word that is not empty and not the add-module word.
  if (entry.action_word[0] != '\0' && !IsAddModuleEntry(entry)) {
    notes |= kNoteActionWord;
  }
  // An exact build-number entry skips the name, extension and folder tests; one that matches only
  // ignoring case gets build-number-case.
  if (IsBuildNumberEntry(entry)) return notes;
  if (EqualsIgnoringCase(entry.module_name, kBuildNumberName)) {
    notes |= kNoteBuildNumberCase;
  }
  if (entry.module_name[0] == '\0') notes |= kNoteEmptyModuleName;

  char extension[kExtensionCapacity];
  ModuleExtension(entry.module_name, extension, sizeof extension);
  const bool dll_or_exe = EqualsIgnoringCase(extension, ".dll") ||
                          EqualsIgnoringCase(extension, ".exe");
  // Only a case variant notes: ".DLL" or ".Exe" does, ".dll" does not.
  if (dll_or_exe && std::strcmp(extension, ".dll") != 0 &&
      std::strcmp(extension, ".exe") != 0) {
    notes |= kNoteExtensionCase;
  }

  const char* folder = entry.folder_word;
  const bool near_root = EqualsIgnoringCase(folder, kRootFolderWord) &&
                         std::strcmp(folder, kRootFolderWord) != 0;
  const bool near_backup_folder =
      EqualsIgnoringCase(folder, kBackupFolderWord) &&
      std::strcmp(folder, kBackupFolderWord) != 0;
  // existing_folder is an installed folder matching the word ignoring ANSI case; an exact match is
  // no trap, so "Data" against an installed "data" notes while "data" does not.
  const bool near_existing = existing_folder != nullptr &&
                             std::strcmp(folder, existing_folder) != 0 &&
                             SameAnsiName(folder, existing_folder);
  if (near_root || near_backup_folder || near_existing) {
    notes |= kNoteFolderCase;
  }
  return notes;
}

}  // namespace plan

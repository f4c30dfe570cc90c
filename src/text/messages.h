// Every text and caption the tool shows, in one place. The wording is the
// installed base's own and is kept exactly, grammar included.
#ifndef VELMORA_TEXT_MESSAGES_H
#define VELMORA_TEXT_MESSAGES_H

namespace messages {

constexpr char kCaptionUpdate[] = "Velmora4 Update";
constexpr char kCaptionCopyFailure[] = "Update WinMain";
constexpr char kCaptionDeleteFailure[] = "Refit4 WinMain";

constexpr char kRegistryPathNotFound[] = "ERROR : Path not found in registry";
constexpr char kDirectoryNotFound[] = "ERROR : Velmora directory not found";
constexpr char kManifestNotFound[] =
    "ERROR : File list (vlmfile.upd) not found";
constexpr char kNoWriteAccess[] =
    "Update error: Because you does not have write access to update one or "
    "more module\n"
    "Please contact your system administrator in order to have your access "
    "rights modified.";

// Another update or removal of the same installation holds its guard.
constexpr char kAnotherRunGoingOn[] =
    "Update error: another update or removal of this installation is "
    "running.\n"
    "Wait until it has finished, then start this one again.";

// The command line names a switch but holds a word that is none of the
// switches nor the mode word. %s: that word.
constexpr char kArgumentNotUnderstood[] =
    "Update error: the argument \"%s\" is not understood.\n"
    "Start the update with /quiet, /log=PATH or remove, or with none of "
    "them. Nothing was changed.";
// The log named by /log cannot be opened. %s: its path; %lu: the error.
constexpr char kLogNotOpened[] =
    "Update error: the log %s cannot be opened, error=%lu.\n"
    "Name a log in a folder that exists and can be written. Nothing was "
    "changed.";

constexpr char kSummaryHeader[] = "The following files were updated:\n\n";
constexpr char kSummaryBuildNumberFormat[] = "Update BuildNumber to: %s\n";
constexpr char kSummaryModuleFormat[] = "%s\n";

// %s: the module name as written; %lu: the error code.
constexpr char kCopyFailureFormat[] = "CopyFile=%s, error=%lu\n";
// %s: the full path of the backup file; %lu: the error code.
constexpr char kDeleteFailureFormat[] = "DeleteFile=%s, error=%lu\n";

// Refusals of a manifest that cannot be carried out safely. They are shown
// before anything is created or changed. %u: the manifest line; %s: one of
// the reasons below.
constexpr char kManifestRefusedFormat[] =
    "ERROR : File list (vlmfile.upd) line %u: %s\nNothing was updated.";
constexpr char kReasonModuleNameTooLong[] =
    "the module name is longer than 255 characters";
constexpr char kReasonFolderWordTooLong[] =
    "the folder name is longer than 255 characters";
constexpr char kReasonBuildNumberTooLong[] =
    "the build number is longer than 255 characters";
constexpr char kReasonActionWordTooLong[] =
    "the action word is longer than 199 characters";
constexpr char kReasonModuleNameUnsafe[] =
    "the module name is absolute, names a drive, device or stream, or has "
    "a \"..\" part";
constexpr char kReasonFolderWordUnsafe[] =
    "the folder name is absolute, names a drive, device or stream, or has "
    "a \"..\" part";
constexpr char kReasonModuleNameTrimmed[] =
    "the module name has a part that ends in a dot or a space";
constexpr char kReasonFolderWordTrimmed[] =
    "the folder name has a part that ends in a dot or a space";
constexpr char kReasonTargetPathTooLong[] =
    "the installed path would be longer than 259 characters";

// The line of the progress display of a long update. %s: the module name
// as written; %lu: its number among the modules the run installs, and
// their count.
constexpr char kProgressModuleFormat[] = "Updating %s (%lu of %lu)";

constexpr char kBackupFolderTooLong[] =
    "ERROR : Backup folder path is longer than 259 characters\n"
    "Nothing was updated.";
// Removal mode: the search for backups cannot even be formed.
constexpr char kBackupSearchTooLong[] =
    "ERROR : Backup folder path is longer than 259 characters\n"
    "No backup was removed.";

// ---- The check of an update folder and of its base (deploy/verify.h) -----
// Shown before anything is changed.
// %s: the module as the manifest names it, or the check file's name.
constexpr char kFolderDamagedFormat[] =
    "Update error: this update folder is damaged: %s.\n"
    "Copy the update folder again from where it was published, then start "
    "the update again.";
// %s: the installed file below the installation, or "Build Number".
constexpr char kWrongBaseFormat[] =
    "Update error: this update is for another build of Velmora: %s "
    "differs.\n"
    "Install first the updates that lead to the build this one was made "
    "for, or ask for an update made for the build installed here.";

}  // namespace messages

#endif  // VELMORA_TEXT_MESSAGES_H

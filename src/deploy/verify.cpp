// The check of an update folder against its check file, and of the
// installation against the base the update was made for. Only reads:
// every file is hashed through the platform's SHA-256, once.
#include "deploy/verify.h"

#include <cstring>
#include <memory>
#include <new>

#include "deploy/paths.h"
#include "deploy/update.h"
#include "settings/settings.h"
#include "text/messages.h"
#include "text/text.h"

namespace {

// A read of this size keeps the calls few on a large module and the
// memory small.
constexpr std::size_t kHashChunkBytes = 1024 * 1024;

// Copies the subject that a refusal message names; when FormatText reports that it cannot write
// it, the subject is left empty rather than part-written.
void SetSubject(Verification* verification, const char* subject) {
  if (!FormatText(verification->subject, sizeof verification->subject, "%s",
                  subject)) {
    verification->subject[0] = '\0';
  }
}

bool SameDigest(const platform::Sha256Digest& a,
                const platform::Sha256Digest& b) {
  return std::memcmp(a.bytes, b.bytes, platform::kSha256Bytes) == 0;
}

// The module in the update folder against its record.
ModuleCheck CheckModule(const UpdateEntry& entry, const CheckFile& check,
                        EntryVerification* result) {
  // The expected digest and size are recorded as soon as a record exists, even when the module
  // then proves missing or different, because CheckBase and CopyModule read them from result.
  const CheckRecord* record =
      FindCheckRecord(check, CheckKind::kModule, entry.module_name);
  if (record == nullptr) return ModuleCheck::kNotListed;
  result->expected_known = true;
  result->expected = record->digest;
  result->expected_bytes = record->bytes;
  unsigned long long size = 0;
  if (!platform::FileSize(entry.module_name, &size)) {
    return ModuleCheck::kMissing;
  }
  // Another size needs no read.
  if (size != record->bytes) return ModuleCheck::kDiffers;
  platform::Sha256Digest digest;
  if (!HashFile(entry.module_name, &digest, &size)) {
    return ModuleCheck::kMissing;
  }
  // The size is compared again because HashFile reports the bytes it actually read, which can
  // differ from what FileSize saw if the file changed in between.
  return size == record->bytes && SameDigest(digest, record->digest)
             ? ModuleCheck::kVerified
             : ModuleCheck::kDiffers;
}

// The installed target against the base and the new content. A target
// the base lacks must be absent still, or new already.
BaseCheck CheckBase(const char* target, const CheckRecord* base,
                    const EntryVerification& module) {
  // A target that is absent counts as kOld only when the check file has no base record for it;
  // absent with a record, a folder in its place or an unreadable size each give kDiffers.
  unsigned long attributes = 0;
  if (!platform::GetAttributes(target, &attributes)) {
    const platform::ErrorCode error = platform::LastError();
    const bool absent = error == platform::kErrorFileNotFound ||
                        error == platform::kErrorPathNotFound;
    return absent && base == nullptr ? BaseCheck::kOld : BaseCheck::kDiffers;
  }
  if ((attributes & platform::kAttributeDirectory) != 0) {
    return BaseCheck::kDiffers;
  }
  unsigned long long size = 0;
  if (!platform::FileSize(target, &size)) return BaseCheck::kDiffers;
  // The file is hashed at most once, and only when its size matches the base, the new module or
  // both; when the two contents are identical, kOld is returned first.
  const bool may_be_old = base != nullptr && size == base->bytes;
  const bool may_be_new =
      module.expected_known && size == module.expected_bytes;
  // A size that neither has needs no read.
  if (!may_be_old && !may_be_new) return BaseCheck::kDiffers;
  platform::Sha256Digest digest;
  if (!HashFile(target, &digest, &size)) return BaseCheck::kDiffers;
  if (may_be_old && size == base->bytes && SameDigest(digest, base->digest)) {
    return BaseCheck::kOld;
  }
  if (may_be_new && size == module.expected_bytes &&
      SameDigest(digest, module.expected)) {
    return BaseCheck::kNew;
  }
  return BaseCheck::kDiffers;
}

}  // namespace

bool InstalledName(const UpdateEntry& entry, char* name, std::size_t capacity) {
  // The target's own rule, on an empty installation: what follows its
  // first separator.
  char target[kPathCapacity];
  // Resolving against an empty installation path leaves the target starting with its separator, so
  // the name is everything after the first character.
  return ResolveTargetPath("", entry, target, sizeof target) &&
         FormatText(name, capacity, "%s", target + 1);
}

bool HashFile(const char* path, platform::Sha256Digest* digest,
              unsigned long long* bytes) {
  // The 1 MiB buffer lives on the heap; a failed allocation, open, hash start, read or hash step
  // each return false, and *bytes is written only on success.
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[kHashChunkBytes]);
  if (!buffer) return false;
  platform::ReadFile* file = nullptr;
  if (!platform::OpenReadFile(path, &file)) return false;
  platform::Hash* hash = nullptr;
  if (!platform::HashBegin(&hash)) {
    platform::CloseReadFile(file);
    return false;
  }
  unsigned long long total = 0;
  bool ok = true;
  for (;;) {
    std::size_t got = 0;
    if (!platform::ReadBytes(file, buffer.get(), kHashChunkBytes, &got)) {
      ok = false;
      break;
    }
    // A read of zero bytes ends the file; an empty file therefore gets the digest of no data and a
    // size of 0.
    if (got == 0) break;
    total += got;
    if (!platform::HashData(hash, buffer.get(), got)) {
      ok = false;
      break;
    }
  }
  platform::CloseReadFile(file);
  // The file is closed on both paths; the hash is abandoned on failure and finished only when
  // every chunk went in.
  if (!ok) {
    platform::HashAbandon(hash);
    return false;
  }
  if (!platform::HashEnd(hash, digest)) return false;
  *bytes = total;
  return true;
}

void VerifyUpdate(const char* install, const UpdateList& list,
                  CheckFileStatus status, const CheckFile& check,
                  unsigned bad_line, const char* installed_build,
                  Verification* verification) {
  *verification = Verification();
  // With no check file the default Verification stands, so the run goes ahead unchecked.
  if (status == CheckFileStatus::kMissing) return;
  if (status == CheckFileStatus::kMalformed) {
    verification->verdict = VerifyVerdict::kDamagedFolder;
    verification->bad_line = bad_line;
    SetSubject(verification, kCheckFileName);
    return;
  }
  // Starts as verified; the checks below can only turn it into a refusal.
  verification->verdict = VerifyVerdict::kVerified;
  const char* damaged = nullptr;
  char differs[kVerifySubjectCapacity] = {};
  for (std::size_t i = 0; i < list.count; ++i) {
    const UpdateEntry& entry = list.entries[i];
    EntryVerification& result = verification->entries[i];
    // Build-number lines have no module to check and keep their default entry verification.
    if (DecideEntry(entry, false).build_number) continue;
    result.module = CheckModule(entry, check, &result);
    if (result.module != ModuleCheck::kVerified && damaged == nullptr) {
      damaged = entry.module_name;
    }
    char target[kPathCapacity];
    char name[kPathCapacity];
    // Refused before the check when it does not fit.
    if (!ResolveTargetPath(install, entry, target, sizeof target) ||
        !InstalledName(entry, name, sizeof name)) {
      // An entry whose path does not resolve or whose name does not fit keeps its default base
      // result.
      continue;
    }
    result.base = CheckBase(
        target, FindCheckRecord(check, CheckKind::kBase, name), result);
    // Copied: name lies in this entry's target.
    if (result.base == BaseCheck::kDiffers && differs[0] == '\0' &&
        !FormatText(differs, sizeof differs, "%s", name)) {
      differs[0] = '\0';
    }
  }
  // The build the update is for: the installed one, or already the one it
  // stores (a rerun).
  if (!check.old_build.empty()) {
    // Example: old_build "100", new_build "101", installed "101" means a rerun, so the build does
    // not differ; an installed build that was not read (null) always differs.
    const bool is_old =
        installed_build != nullptr && check.old_build == installed_build;
    const bool is_new = installed_build != nullptr &&
                        !check.new_build.empty() &&
                        check.new_build == installed_build;
    verification->build_differs = !is_old && !is_new;
  }
  // Precedence: a damaged module outranks a wrong build number, which outranks a differing
  // installed file.
  if (damaged != nullptr) {
    verification->verdict = VerifyVerdict::kDamagedFolder;
    SetSubject(verification, damaged);
  } else if (verification->build_differs) {
    verification->verdict = VerifyVerdict::kWrongBase;
    SetSubject(verification, kBuildNumberSubject);
  } else if (differs[0] != '\0') {
    verification->verdict = VerifyVerdict::kWrongBase;
    SetSubject(verification, differs);
  }
}

void VerifyUpdateFolder(const char* install, const UpdateList& list,
                        Verification* verification) {
  // An allocation failure is reported as a damaged folder naming the check file, so the update is
  // refused rather than run unchecked.
  std::unique_ptr<CheckFile> check(new (std::nothrow) CheckFile);
  if (!check) {
    *verification = Verification();
    verification->verdict = VerifyVerdict::kDamagedFolder;
    SetSubject(verification, kCheckFileName);
    return;
  }
  unsigned bad_line = 0;
  const CheckFileStatus status =
      ReadCheckFile(kCheckFileName, check.get(), &bad_line);
  // Read only when the check file asks for it: an update without one
  // reads nothing more than before.
  char build[kBuildNumberCapacity];
  // If the build number cannot be read, null is passed and VerifyUpdate treats the build as
  // differing.
  const bool has_build = status == CheckFileStatus::kRead &&
                         !check->old_build.empty() &&
                         ReadBuildNumber(build, sizeof build);
  VerifyUpdate(install, list, status, *check, bad_line,
               has_build ? build : nullptr, verification);
}

bool VerifyRefuses(const Verification& verification) {
  return verification.verdict == VerifyVerdict::kDamagedFolder ||
         verification.verdict == VerifyVerdict::kWrongBase;
}

void FormatVerifyFailure(const Verification& verification, char* message,
                         std::size_t capacity) {
  // Any verdict other than kWrongBase gets the damaged-folder text, so this is meant for
  // verifications that VerifyRefuses has refused.
  const char* format = verification.verdict == VerifyVerdict::kWrongBase
                           ? messages::kWrongBaseFormat
                           : messages::kFolderDamagedFormat;
  FormatText(message, capacity, format, verification.subject);
}

bool CopyModule(const Verification& verification, std::size_t index,
                const char* from, const char* to) {
  const EntryVerification& entry = verification.entries[index];
  // The checked copy is used only when the whole folder verified and this module had a record;
  // with no check file, or an unlisted module, a plain copy is made.
  if (verification.verdict != VerifyVerdict::kVerified ||
      !entry.expected_known) {
    return platform::CopyFileOver(from, to);
  }
  return platform::CopyFileOverChecked(from, to, entry.expected,
                                       entry.expected_bytes);
}

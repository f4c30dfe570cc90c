// The lines cut into update folders the updater can read: at most 50
// lines a manifest, no two modules of one part in the same file of its
// folder, the build number last; and each part written out.
#include <set>

#include "deploy/paths.h"
#include "deploy/verify.h"
#include "manifest/checkfile.h"
#include "pack/pack.h"
#include "platform/file_tests.h"
#include "platform/platform.h"
#include "text/text.h"

namespace pack {

namespace {

// What the modules of one part occupy in its folder, letter case folded:
// the files, and the folders their subpaths need.
struct Occupied {
  std::set<std::string> files;
  std::set<std::string> folders;
};

std::vector<std::string> FoldersOf(const std::string& folded) {
  std::vector<std::string> folders;
  for (std::size_t at = folded.find_first_of("\\/"); at != std::string::npos;
       at = folded.find_first_of("\\/", at + 1)) {
    std::string folder = folded.substr(0, at);
    for (char& c : folder) {
      if (c == '/') c = '\\';
    }
    folders.push_back(folder);
  }
  return folders;
}

std::string FoldedFile(const Line& line) {
  std::string folded = FoldCase(line.entry.module_name);
  for (char& c : folded) {
    if (c == '/') c = '\\';
  }
  return folded;
}

// Two modules of one name (a "core.dll" at the top and one in elmdll)
// would be one file of the update folder: they go into different parts.
bool Fits(const Occupied& occupied, const Line& line) {
  const std::string file = FoldedFile(line);
  if (occupied.files.count(file) != 0 || occupied.folders.count(file) != 0) {
    return false;
  }
  for (const std::string& folder : FoldersOf(file)) {
    if (occupied.files.count(folder) != 0) return false;
  }
  return true;
}

void Occupy(Occupied* occupied, const Line& line) {
  const std::string file = FoldedFile(line);
  occupied->files.insert(file);
  for (const std::string& folder : FoldersOf(file)) {
    occupied->folders.insert(folder);
  }
}

using plan::kOperationRead;
using plan::kOperationWrite;

// What a person reading the check file is told.
constexpr char kCheckFileComment[] =
    "SHA-256 and size of each module of this folder and of each installed "
    "file it replaces, as the build it updates holds it; written by "
    "velmora-pack";

// The record of one file, hashed as it is now.
bool HashRecord(const std::string& path, CheckKind kind,
                const std::string& name, CheckRecord* record, Failure* failed) {
  record->kind = kind;
  record->name = name;
  if (HashFile(path.c_str(), &record->digest, &record->bytes)) return true;
  return plan::Failed(failed, kOperationRead, path);
}

bool MakeFolderIfMissing(const std::string& folder, Failure* failed) {
  if (platform::CreateFolder(folder.c_str())) return true;
  const platform::ErrorCode code = platform::LastError();
  if (code == platform::kErrorAlreadyExists && IsDirectory(folder.c_str())) {
    return true;
  }
  failed->operation = kOperationWrite;
  failed->path = folder;
  failed->code = code;
  return false;
}

// The copy's one error code does not say which side it met. The file of
// NEW is opened again: when it does not open, the copy failed on it;
// when it does, the copy failed writing OUT.
bool CopyFailed(const std::string& source, const std::string& target,
                Failure* failed) {
  const platform::ErrorCode copy_error = platform::LastError();
  platform::ReadFile* file = nullptr;
  if (!platform::OpenReadFile(source.c_str(), &file)) {
    return plan::Failed(failed, kOperationRead, source);
  }
  platform::CloseReadFile(file);
  failed->operation = kOperationWrite;
  failed->path = target;
  failed->code = copy_error;
  return false;
}

}  // namespace

void SplitIntoParts(const std::string& out, std::vector<Line> lines,
                    const char* build, std::vector<Part>* parts) {
  parts->clear();
  std::vector<Occupied> occupied;
  for (Line& line : lines) {
    std::size_t part = 0;
    while (part < parts->size() &&
           ((*parts)[part].lines.size() >= kLinesPerPart ||
            !Fits(occupied[part], line))) {
      ++part;
    }
    if (part == parts->size()) {
      parts->push_back(Part());
      occupied.push_back(Occupied());
    }
    Occupy(&occupied[part], line);
    (*parts)[part].lines.push_back(line);
  }
  if (build != nullptr) {
    if (parts->empty() || parts->back().lines.size() >= kLinesPerPart) {
      parts->push_back(Part());
    }
    Line line;
    FormatText(line.entry.module_name, sizeof line.entry.module_name, "%s",
               kBuildNumberName);
    FormatText(line.entry.folder_word, sizeof line.entry.folder_word, "%s",
               build);
    parts->back().lines.push_back(line);
  }
  if (parts->empty()) parts->push_back(Part());
  for (std::size_t i = 0; i < parts->size(); ++i) {
    Part& part = (*parts)[i];
    part.folder = parts->size() == 1 ? out : out + "\\" + std::to_string(i + 1);
    for (std::size_t k = 0; k < part.lines.size(); ++k) {
      part.lines[k].part = i;
      part.lines[k].line = static_cast<unsigned>(k + 1);
    }
  }
}

std::string ManifestText(const Part& part) {
  std::string text;
  for (const Line& line : part.lines) {
    text += line.entry.module_name;
    text += ' ';
    text += line.entry.folder_word;
    if (line.entry.action_word[0] != '\0') {
      text += ' ';
      text += line.entry.action_word;
    }
    // CR LF, as Windows' own editors write it; the updater drops the CR.
    text += "\r\n";
  }
  return text;
}

bool WriteParts(const std::string& out, const std::vector<Part>& parts,
                const char* old_build, const char* new_build, Failure* failed) {
  if (!MakeFolderIfMissing(out, failed)) return false;
  for (const Part& part : parts) {
    if (!MakeFolderIfMissing(part.folder, failed)) return false;
    CheckFile check;
    if (old_build != nullptr) check.old_build = old_build;
    if (new_build != nullptr) check.new_build = new_build;
    for (const Line& line : part.lines) {
      if (IsBuildNumberEntry(line.entry)) continue;
      const std::string target = part.folder + "\\" + line.entry.module_name;
      // The folders a module's subpath needs in the update folder.
      const std::string name = line.entry.module_name;
      for (std::size_t at = name.find_first_of("\\/"); at != std::string::npos;
           at = name.find_first_of("\\/", at + 1)) {
        const std::string folder = part.folder + "\\" + name.substr(0, at);
        if (!MakeFolderIfMissing(folder, failed)) return false;
      }
      // The module is hashed as NEW holds it and copied checked against
      // that hash: the check file names the bytes that are in OUT.
      CheckRecord module;
      if (!HashRecord(line.source, CheckKind::kModule, name, &module, failed)) {
        return false;
      }
      if (!platform::CopyFileOverChecked(line.source.c_str(), target.c_str(),
                                         module.digest, module.bytes)) {
        return CopyFailed(line.source, target, failed);
      }
      check.records.push_back(module);
      if (line.base.empty()) continue;
      char installed[kMaxCheckNameLength + 1];
      CheckRecord base;
      if (!InstalledName(line.entry, installed, sizeof installed)) {
        failed->operation = kOperationWrite;
        failed->path = line.base;
        failed->code = platform::kErrorFilenameTooLong;
        return false;
      }
      if (!HashRecord(line.base, CheckKind::kBase, installed, &base, failed)) {
        return false;
      }
      check.records.push_back(base);
    }
    const std::string check_path = part.folder + "\\" + kCheckFileName;
    const std::string check_text = FormatCheckFile(check, kCheckFileComment);
    if (!platform::WriteNewFile(
            check_path.c_str(),
            reinterpret_cast<const unsigned char*>(check_text.data()),
            check_text.size())) {
      return plan::Failed(failed, kOperationWrite, check_path);
    }
    const std::string manifest = part.folder + "\\" + kManifestName;
    const std::string text = ManifestText(part);
    if (!platform::WriteNewFile(
            manifest.c_str(),
            reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
      return plan::Failed(failed, kOperationWrite, manifest);
    }
  }
  return true;
}

}  // namespace pack

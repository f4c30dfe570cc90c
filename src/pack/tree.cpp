// The two trees as the updater will meet them: listed by the platform's
// search, so names arrive in the ANSI code page as the updater's paths
// carry them, compared in the letter case Windows ignores, and read
// byte by byte.
#include <algorithm>
#include <cstring>

#include "deploy/content.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "text/codepage.h"

namespace pack {

namespace {

using plan::kOperationRead;
using plan::kOperationReadFolder;

// Lists depth-first: this folder's entries, sorted by folded key, are appended one by one, each
// folder followed at once by its own subtree. A search that ends in file-not-found adds nothing
// and succeeds.
bool ListFolder(const std::string& root, const std::string& relative,
                std::vector<Node>* nodes, Failure* failed) {
  const std::string folder = relative.empty() ? root : root + "\\" + relative;
  const std::string pattern = folder + "\\*";
  platform::Search* search = nullptr;
  platform::FoundEntry found;
  if (!platform::SearchFirst(pattern.c_str(), &search, &found)) {
    if (platform::LastError() == platform::kErrorFileNotFound) return true;
    return plan::Failed(failed, kOperationReadFolder, folder);
  }
  std::vector<Node> here;
  do {
    if (std::strcmp(found.name, ".") == 0 ||
        std::strcmp(found.name, "..") == 0) {
      continue;
    }
    Node node;
    node.path = relative.empty() ? std::string(found.name)
                                 : relative + "\\" + found.name;
    // The folded path, used for sorting and for finding names that differ only in case.
    node.key = FoldCase(node.path);
    node.folder = (found.attributes & platform::kAttributeDirectory) != 0;
    node.attributes = found.attributes;
    // A name the code page cannot hold comes back with a '?' (or a
    // look-alike), which names nothing or another file.
    const std::string full = root + "\\" + node.path;
    unsigned long attributes = 0;
    // Also unnamable when looking the name up again fails, or finds a folder where the search saw
    // a file, or the reverse.
    node.unnamable =
        std::strchr(found.name, '?') != nullptr ||
        !platform::GetAttributes(full.c_str(), &attributes) ||
        ((attributes & platform::kAttributeDirectory) != 0) != node.folder;
    if (!node.folder && !node.unnamable &&
        !platform::FileSize(full.c_str(), &node.bytes)) {
      node.unnamable = true;
    }
    here.push_back(node);
  } while (platform::SearchNext(search, &found));
  // The error is saved before SearchClose can change it; only no-more-files means the listing
  // reached its end.
  const platform::ErrorCode ended = platform::LastError();
  platform::SearchClose(search);
  if (ended != platform::kErrorNoMoreFiles) {
    failed->operation = kOperationReadFolder;
    failed->path = folder;
    failed->code = ended;
    return false;
  }
  // Equal keys fall back to the exact name, so the order is the same on every run.
  std::sort(here.begin(), here.end(), [](const Node& a, const Node& b) {
    return a.key != b.key ? a.key < b.key : a.path < b.path;
  });
  // Every member of a case-only group is marked, not just the later ones: "A.dll" and "a.dll" both
  // become twins.
  for (std::size_t i = 0; i < here.size(); ++i) {
    if ((i > 0 && here[i - 1].key == here[i].key) ||
        (i + 1 < here.size() && here[i + 1].key == here[i].key)) {
      here[i].twin = true;
    }
  }
  for (const Node& node : here) {
    nodes->push_back(node);
    // Unnamable or twin folders are listed but not descended into.
    if (node.folder && !node.unnamable && !node.twin &&
        !ListFolder(root, node.path, nodes, failed)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FoldCase(const std::string& name) { return FoldAnsiCase(name); }

bool ReadTree(const std::string& root, std::vector<Node>* nodes,
              Failure* failed) {
  nodes->clear();
  return ListFolder(root, "", nodes, failed);
}

// Reports a read failure only when the comparison named a path; files that simply differ return
// false with *unread left empty.
bool SameContent(const std::string& a, const std::string& b, Failure* unread) {
  *unread = Failure();
  const char* failed = nullptr;
  platform::ErrorCode error = platform::kErrorSuccess;
  if (::SameContent(a.c_str(), b.c_str(), &failed, &error)) return true;
  if (failed != nullptr) {
    unread->operation = kOperationRead;
    unread->path = failed;
    unread->code = error;
  }
  return false;
}
}  // namespace pack

// Byte-for-byte comparison of two files through the platform's reads.
#include "deploy/content.h"

#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace {

// Both comparison buffers are allocated on the heap at this size (65536 bytes), so one pass of
// SameContent compares at most 64 KiB of each file.
constexpr std::size_t kCompareChunk = 64 * 1024;

// Fills buffer from file until it is full or the file ends; reads may come
// back short.
bool ReadChunk(platform::ReadFile* file, unsigned char* buffer,
               std::size_t capacity, std::size_t* filled) {
  *filled = 0;
  // Reads are repeated until the buffer is full, because one read may return fewer bytes than
  // asked; a read of zero bytes is the end of the file and stops the loop early.
  while (*filled < capacity) {
    std::size_t got = 0;
    if (!platform::ReadBytes(file, buffer + *filled, capacity - *filled,
                             &got)) {
      return false;
    }
    if (got == 0) break;
    *filled += got;
  }
  // A filled count below capacity therefore means the file ended; SameContent relies on this to
  // know when to stop.
  return true;
}

// Records the failure of a call on path; always false.
bool Unread(const char* path, const char** unread, platform::ErrorCode* error) {
  *unread = path;
  *error = platform::LastError();
  return false;
}

}  // namespace

// Sizes are compared first, then both files are read in equal chunks and compared. For example,
// two files of 100000 bytes take two passes: 65536 bytes each, then 34464 each, and the short
// chunk ends the loop.
bool SameContent(const char* a, const char* b, const char** unread,
                 platform::ErrorCode* error) {
  *unread = nullptr;
  *error = platform::kErrorSuccess;
  unsigned long long size_a = 0;
  unsigned long long size_b = 0;
  if (!platform::FileSize(a, &size_a)) return Unread(a, unread, error);
  if (!platform::FileSize(b, &size_b)) return Unread(b, unread, error);
  // A size mismatch returns false with *unread still null, which is how a caller tells "different"
  // from "could not be read".
  if (size_a != size_b) return false;
  platform::ReadFile* first = nullptr;
  platform::ReadFile* second = nullptr;
  if (!platform::OpenReadFile(a, &first)) return Unread(a, unread, error);
  // The first file is already open here and the common close at the end is not reached, so it is
  // closed on this path.
  if (!platform::OpenReadFile(b, &second)) {
    Unread(b, unread, error);
    platform::CloseReadFile(first);
    return false;
  }
  std::unique_ptr<unsigned char[]> left(new unsigned char[kCompareChunk]);
  std::unique_ptr<unsigned char[]> right(new unsigned char[kCompareChunk]);
  bool same = true;
  for (;;) {
    std::size_t got_left = 0;
    std::size_t got_right = 0;
    if (!ReadChunk(first, left.get(), kCompareChunk, &got_left)) {
      // Unread always returns false, so this both marks the files as not the same and names the
      // file whose read failed.
      same = Unread(a, unread, error);
      break;
    }
    if (!ReadChunk(second, right.get(), kCompareChunk, &got_right)) {
      same = Unread(b, unread, error);
      break;
    }
    // The counts are compared as well as the bytes, so chunks of different lengths count as a
    // difference and memcmp never reads past the shorter chunk.
    if (got_left != got_right ||
        std::memcmp(left.get(), right.get(), got_left) != 0) {
      same = false;
      break;
    }
    // Equal short chunks mean both files ended. When the size is an exact multiple of 64 KiB, one
    // more pass reads zero bytes from each, memcmp of zero bytes matches, and this break ends with
    // same still true; empty files end the same way on the first pass.
    if (got_left < kCompareChunk) break;
  }
  platform::CloseReadFile(first);
  platform::CloseReadFile(second);
  return same;
}

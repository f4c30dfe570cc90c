// SHA-256 through CNG, the system's own cryptography (bcrypt.dll): an
// algorithm provider and a hash object per hash, nothing of our own.
// bcrypt.dll is delay-loaded, like user32 and advapi32, so that it loads
// only after the entry has restricted the DLL search to System32.
// internal.h brings <windows.h>, which <bcrypt.h> needs first.
#include "platform/win32/internal.h"
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <new>

namespace platform {

struct Hash {
  BCRYPT_ALG_HANDLE algorithm;
  BCRYPT_HASH_HANDLE handle;
};

using namespace win32;

namespace {

// CNG answers with an NTSTATUS, not a Windows error. The few it gives here
// get their Windows numbers; any other is a general failure.
constexpr NTSTATUS kStatusNoMemory = static_cast<NTSTATUS>(0xC0000017L);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);

bool FailStatus(NTSTATUS status) {
  if (status == kStatusNoMemory) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (status == kStatusInvalidParameter) return Fail(ERROR_INVALID_PARAMETER);
  return Fail(ERROR_GEN_FAILURE);
}

bool Succeeded(NTSTATUS status) { return status >= 0; }

void Free(Hash* hash) {
  if (hash->handle != NULL) BCryptDestroyHash(hash->handle);
  if (hash->algorithm != NULL) {
    BCryptCloseAlgorithmProvider(hash->algorithm, 0);
  }
  delete hash;
}

}  // namespace

bool HashBegin(Hash** hash) {
  Hash* made = new (std::nothrow) Hash;
  if (made == NULL) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  made->algorithm = NULL;
  made->handle = NULL;
  NTSTATUS status = BCryptOpenAlgorithmProvider(
      &made->algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0);
  // The hash object's memory is CNG's own (a null buffer, Windows 7 on).
  if (Succeeded(status)) {
    status =
        BCryptCreateHash(made->algorithm, &made->handle, NULL, 0, NULL, 0, 0);
  }
  if (!Succeeded(status)) {
    Free(made);
    return FailStatus(status);
  }
  *hash = made;
  return true;
}

bool HashData(Hash* hash, const unsigned char* data, std::size_t size) {
  // BCryptHashData takes a ULONG count.
  constexpr std::size_t kMostAtOnce = 1u << 30;
  while (size > 0) {
    const std::size_t part = size < kMostAtOnce ? size : kMostAtOnce;
    const NTSTATUS status = BCryptHashData(
        hash->handle, const_cast<PUCHAR>(data), static_cast<ULONG>(part), 0);
    if (!Succeeded(status)) return FailStatus(status);
    data += part;
    size -= part;
  }
  return true;
}

bool HashEnd(Hash* hash, Sha256Digest* digest) {
  const NTSTATUS status =
      BCryptFinishHash(hash->handle, digest->bytes, kSha256Bytes, 0);
  Free(hash);
  if (!Succeeded(status)) return FailStatus(status);
  return true;
}

void HashAbandon(Hash* hash) {
  if (hash == NULL) return;
  const DWORD saved = GetLastError();
  Free(hash);
  SetLastError(saved);
}

}  // namespace platform

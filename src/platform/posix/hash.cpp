// SHA-256 through OpenSSL's libcrypto (Debian's libssl-dev): the EVP
// digest calls, nothing of our own.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

#include "platform/posix/internal.h"

namespace platform {

struct Hash {
  EVP_MD_CTX* context;
};

using namespace posix;

bool HashBegin(Hash** hash) {
  // Without the system's openssl.cnf: a setting made for other programs
  // (a provider, a FIPS mode) must not change what this hash does, nor
  // its start be slowed by reading that file.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return Fail(kErrorGenFailure);
  }
  Hash* made = new (std::nothrow) Hash;
  if (made == nullptr) return Fail(kErrorNotEnoughMemory);
  made->context = EVP_MD_CTX_new();
  if (made->context == nullptr) {
    delete made;
    return Fail(kErrorNotEnoughMemory);
  }
  if (EVP_DigestInit_ex(made->context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(made->context);
    delete made;
    return Fail(kErrorGenFailure);
  }
  *hash = made;
  return Succeed();
}

bool HashData(Hash* hash, const unsigned char* data, std::size_t size) {
  if (EVP_DigestUpdate(hash->context, data, size) != 1) {
    return Fail(kErrorGenFailure);
  }
  return Succeed();
}

bool HashEnd(Hash* hash, Sha256Digest* digest) {
  unsigned int length = 0;
  const bool done =
      EVP_DigestFinal_ex(hash->context, digest->bytes, &length) == 1 &&
      length == kSha256Bytes;
  EVP_MD_CTX_free(hash->context);
  delete hash;
  return done ? Succeed() : Fail(kErrorGenFailure);
}

void HashAbandon(Hash* hash) {
  if (hash == nullptr) return;
  EVP_MD_CTX_free(hash->context);
  delete hash;
}

}  // namespace platform

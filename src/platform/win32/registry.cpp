// The settings key in the real registry, below HKEY_USERS.
#include <new>

#include "platform/win32/internal.h"

namespace platform {

struct RegistryKey {
  HKEY handle;
};

using win32::Fail;

namespace {

// Hands an open handle to the caller as the interface's key; on failure the
// handle is closed.
bool WrapKey(HKEY handle, RegistryKey** key) {
  RegistryKey* wrapper = new (std::nothrow) RegistryKey;
  if (wrapper == NULL) {
    RegCloseKey(handle);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  wrapper->handle = handle;
  *key = wrapper;
  return true;
}

}  // namespace

bool RegistryCreateUsersKey(const char* subkey, const char* class_name,
                            unsigned long access, RegistryKey** key) {
  HKEY handle = NULL;
  // The class parameter is LPSTR for historical reasons; it is only read.
  LONG status =
      RegCreateKeyExA(HKEY_USERS, subkey, 0, const_cast<char*>(class_name),
                      REG_OPTION_NON_VOLATILE, access, NULL, &handle, NULL);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  return WrapKey(handle, key);
}

bool RegistryOpenUsersKey(const char* subkey, unsigned long access,
                          RegistryKey** key) {
  HKEY handle = NULL;
  LONG status = RegOpenKeyExA(HKEY_USERS, subkey, 0, access, &handle);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  return WrapKey(handle, key);
}

bool RegistryQueryValue(RegistryKey* key, const char* name, unsigned char* data,
                        unsigned long* size) {
  DWORD type = 0;
  DWORD byte_count = *size;
  LONG status =
      RegQueryValueExA(key->handle, name, NULL, &type, data, &byte_count);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  *size = byte_count;
  return true;
}

bool RegistrySetValue(RegistryKey* key, const char* name, unsigned long type,
                      const unsigned char* data, unsigned long size) {
  LONG status = RegSetValueExA(key->handle, name, 0, type, data, size);
  if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
  return true;
}

void RegistryCloseKey(RegistryKey* key) {
  if (key == NULL) return;
  RegCloseKey(key->handle);
  delete key;
}

}  // namespace platform

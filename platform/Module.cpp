/*
 * Finds modules through the dynamic linker's own records: an address yields the base of the object
 * that holds it, and that base is the handle from which the path is later read. Paths of the
 * executable and of shared objects leave through one copy routine, which cuts them to the caller's
 * buffer. Nothing is kept between calls.
 */
#include "platform/Module.h"

#include "platform/LastError.h"
#include "platform/ModuleText.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Copies the path Windows-style: cut to size - 1, terminated, size returned
// with ERROR_INSUFFICIENT_BUFFER when cut.
DWORD CopyPath(const char* path, size_t len, LPSTR buffer, DWORD size) {
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs a place too: a path of 10 characters is cut to 9 in a buffer of 10 and
  // fits whole in one of 11.
  if (len >= size) {
    std::memcpy(buffer, path, size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path, len);
  buffer[len] = '\0';
  return static_cast<DWORD>(len);
}

DWORD ExecutablePath(LPSTR buffer, DWORD size) {
  const std::string path = plat::ExecutablePath();
  if (path.empty()) {
    SetLastError(errno == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : Win32FromErrno(errno));
    return 0;
  }
  return CopyPath(path.data(), path.size(), buffer, size);
}
}  // namespace

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Dl_info info;
  if (!dladdr(name, &info) || !info.dli_fbase) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *module = info.dli_fbase;
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (!module) return ExecutablePath(buffer, size);
  Dl_info info;
  struct link_map* map = nullptr;
  // dladdr1 accepts an address anywhere inside an object, so the base is compared to refuse a
  // pointer that is not itself a handle.
  if (!dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ||
      info.dli_fbase != module || !map) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The executable's own entry has an empty name.
  if (!map->l_name || !map->l_name[0]) return ExecutablePath(buffer, size);
  return CopyPath(map->l_name, std::strlen(map->l_name), buffer, size);
}

#include "platform/ModuleLoader.h"

#include "platform/LastError.h"
#include "platform/ModuleSystem.h"
#include "platform/ModuleText.h"
#include "platform/PathMap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex g_mutex;
// Modules loaded through LoadLibraryExW: base address -> dlopen handle and
// the number of loads not yet freed.
struct Loaded {
  void* dl;
  size_t loads;
};
std::map<void*, Loaded>& LoadedModules() {
  static auto* modules = new std::map<void*, Loaded>();  // lives until exit
  return *modules;
}

// Files mapped as data (LOAD_LIBRARY_AS_DATAFILE): handle -> mapped size.
// A data-file handle is its mapping's address plus one, so that it never
// equals the base address of a module loaded for execution.
std::map<void*, size_t>& DataFiles() {
  static auto* files = new std::map<void*, size_t>();  // lives until exit
  return *files;
}

std::u16string_view View(LPCWSTR text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}


std::string BaseName(std::string_view name) {
  const size_t cut = name.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The file a module name stands for; empty when it can name none. A bare
// name lies in the executable's folder; any other name is a path through
// the drive table, as every path of this layer.
std::string FileOf(std::u16string_view name) {
  std::string path;
  if (name.find_first_of(u"\\/:") == std::u16string_view::npos) {
    const std::string exe = plat::ExecutablePath();
    const size_t cut = exe.rfind('/');
    if (cut == std::string::npos || name.empty()) return {};
    path = exe.substr(0, cut + 1) + plat::Utf16ToUtf8(name);
  } else if (plat::Drives()->ToPosix(name, &path) != 0) {
    return {};
  }
  return LoadedModuleFile(std::move(path));
}

// Base address of a dlopen()ed object: the object that holds its dynamic
// section, as dladdr() reports it.
void* BaseOf(void* dl) {
  link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(map->l_ld), &info)) return nullptr;
  return info.dli_fbase;
}

// A dlopen handle for a module handle that is not built in (one reference
// taken with RTLD_NOLOAD; the caller closes it).
void* DlOf(HMODULE module) {
  Dl_info info;
  if (!dladdr(module, &info) || info.dli_fbase != module) return nullptr;
  link_map* map = nullptr;
  if (!dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
    return nullptr;
  if (!map->l_name || !map->l_name[0]) return dlopen(nullptr, RTLD_NOW);
  return dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
}

// GetModuleFileNameW cuts a name that does not fit, and says so.
DWORD CopyOutCut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  const DWORD n = plat::CopyOutText(text, buffer, size);
  if (n < size) {
    SetLastError(ERROR_SUCCESS);
    return n;
  }
  if (size > 0) {
    text.copy(buffer, size - 1);
    buffer[size - 1] = 0;
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace

std::string LoadedModuleFile(std::string path) {
  if (path.size() > 4) {
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (tail == ".dll") path.replace(path.size() - 4, 4, ".so");
  }
  return path;
}

// A module file mapped read-only as data: nothing of it runs and nothing it
// needs is loaded. Only an ELF object counts as a module.
HMODULE LoadDataFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND : Win32FromErrno(errno));
    return nullptr;
  }
  struct stat st;
  unsigned char magic[4] = {};
  void* base = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 64 && pread(fd, magic, 4, 0) == 4 &&
      magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
    base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (base == MAP_FAILED) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  void* handle = static_cast<char*>(base) + 1;
  std::lock_guard<std::mutex> lock(g_mutex);
  DataFiles()[handle] = static_cast<size_t>(st.st_size);
  return handle;
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  if (!file && (flags & LOAD_LIBRARY_AS_DATAFILE) &&
      !(flags & ~static_cast<DWORD>(LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH))) {
    const std::string path = FileOf(View(fileName));
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return LoadDataFile(path);
  }
  if (file || (flags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH))) {
    SetLastError(file ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const std::string name = plat::Utf16ToUtf8(View(fileName));
  if (const plat::BuiltinModule* builtin = plat::FindBuiltinModule(BaseName(name)))
    return plat::BuiltinModuleHandle(builtin);
  const std::string path = FileOf(View(fileName));
  if (path.empty() || access(path.c_str(), F_OK) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    // A dependency that is missing is reported like a missing module.
    const char* why = dlerror();
    const bool missing = why && std::string_view(why).find("No such file") != std::string_view::npos;
    SetLastError(missing ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  void* base = BaseOf(dl);
  if (!base) {
    dlclose(dl);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // Each load keeps its dlopen() reference; FreeLibrary drops one.
  std::lock_guard<std::mutex> lock(g_mutex);
  ++LoadedModules().try_emplace(base, Loaded{dl, 0}).first->second.loads;
  return base;
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (!moduleName) {
    void* dl = dlopen(nullptr, RTLD_NOW);
    void* base = dl ? BaseOf(dl) : nullptr;
    if (dl) dlclose(dl);
    if (!base) SetLastError(ERROR_MOD_NOT_FOUND);
    return base;
  }
  const std::string name = plat::Utf16ToUtf8(View(moduleName));
  if (const plat::BuiltinModule* builtin = plat::FindBuiltinModule(BaseName(name)))
    return plat::BuiltinModuleHandle(builtin);
  const std::string path = FileOf(View(moduleName));
  void* dl = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!dl) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* base = BaseOf(dl);
  dlclose(dl);
  return base;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (const plat::BuiltinModule* builtin = plat::BuiltinModuleOf(module)) {
    void* address = plat::BuiltinExport(builtin, procName);
    if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
  }
  // No module is no module: a caller whose load failed must not find
  // whatever the process happens to hold.
  void* dl = module ? DlOf(module) : nullptr;
  if (!dl) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* address = dlsym(dl, procName);
  dlclose(dl);
  // dlsym also searches the module's dependencies (the C library among
  // them): only the module's own exports count.
  Dl_info info;
  if (address && (!dladdr(address, &info) || info.dli_fbase != module)) address = nullptr;
  if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
  if (plat::BuiltinModuleOf(module)) return TRUE;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (reinterpret_cast<uintptr_t>(module) & 1) {
    auto data = DataFiles().find(module);
    if (data == DataFiles().end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    munmap(static_cast<char*>(module) - 1, data->second);
    DataFiles().erase(data);
    return TRUE;
  }
  auto it = LoadedModules().find(module);
  if (it == LoadedModules().end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  void* dl = it->second.dl;
  if (--it->second.loads == 0) LoadedModules().erase(it);
  dlclose(dl);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path;
  if (module && !plat::BuiltinModuleOf(module)) {
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ||
        info.dli_fbase != module || !map) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (map->l_name && map->l_name[0]) path = map->l_name;
  } else if (module) {
    SetLastError(ERROR_MOD_NOT_FOUND);  // built-in modules have no file
    return 0;
  }
  if (path.empty()) path = plat::ExecutablePath();
  if (path.empty()) {
    SetLastErrorFromErrno(errno ? errno : ENOENT);
    return 0;
  }
  const std::string windows = plat::WindowsPathOf(path);
  if (windows.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // on no drive of the drive table
    return 0;
  }
  return CopyOutCut(plat::Utf8ToUtf16(windows), buffer, size);
}

/*
 * Makes or checks per-user folders one level at a time and reports a Win32 code. RuntimeFolder
 * runs PrivateFolder on the base first and on the purpose's folder after it, since mkdir makes one
 * level only and each level has to pass by itself.
 */
#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/LastError.h"

namespace plat {

DWORD PrivateFolder(const std::string& path) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  // An entry that exists still goes through the checks below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno);
  // The folder itself, never what a symbolic link in its place leads to.
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : Win32FromErrno(errno);
  struct stat st;
  const int rc = fstat(fd, &st);
  // close may overwrite errno, so the value from fstat is kept first.
  const int err = errno;
  close(fd);
  if (rc != 0) return Win32FromErrno(err);
  // 077 covers the group and other bits: 0700 passes, 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

DWORD RuntimeFolder(std::string_view purpose, std::string* folder) {
  // The purpose must stay one path component, or the folder could land outside the base.
  if (purpose.empty() || purpose.find('/') != std::string_view::npos || purpose == "." || purpose == "..")
    return ERROR_INVALID_PARAMETER;
  std::string base;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && PrivateFolder(xdg) == 0 && PrivateFolder(std::string(xdg) + "/kro") == 0) {
    base = std::string(xdg) + "/kro";
  } else {
    base = "/tmp/kro-" + std::to_string(geteuid());
    if (DWORD e = PrivateFolder(base)) return e;
  }
  std::string path = base + "/" + std::string(purpose);
  if (DWORD e = PrivateFolder(path)) return e;
  *folder = std::move(path);
  return 0;
}

}  // namespace plat

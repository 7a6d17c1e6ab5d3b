/*
 * Turns a provider path into a mark of the file that its last name holds now. The path is split at
 * its slashes, each part is put into the file system's form of the name, and the last part is
 * looked up without following a link there. Until SetRoot has given a root, looks fail; Of and
 * CanTell rest on that same locked root.
 */
#include "vfs/KroFileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "platform/NameOps.h"
#include "platform/PathMap.h"

void KroFileIdentity::SetRoot(std::string posixRoot) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_root = std::move(posixRoot);
}

bool KroFileIdentity::CanTell() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return !m_root.empty();
}

bool KroFileIdentity::Of(SeqPtr<WCHAR> providerPath, Id* id) const {
  plat::FileMark mark;
  if (!MarkOf(providerPath, &mark)) return false;
  id->dev = mark.dev;
  id->ino = mark.ino;
  return true;
}

bool KroFileIdentity::MarkOf(SeqPtr<WCHAR> providerPath, plat::FileMark* mark) const {
  std::string root;
  {
    // Copied under the lock, so that the file system calls below run without holding it.
    std::lock_guard<std::mutex> lock(m_lock);
    root = m_root;
  }
  if (root.empty()) return false;
  // Each name as the file system knows it (NameMap.h), "/" between them.
  const std::u16string_view path(providerPath.data(), providerPath.size());
  std::string folder, name;
  // The last name is held back: "/a/b/c" gives folder "a/b" and name "c", and empty parts are
  // skipped.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(u'/', at);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > at) {
      if (!name.empty()) folder += (folder.empty() ? "" : "/") + name;
      name.clear();
      if (!plat::AppendPosixName(path.substr(at, end - at), &name)) return false;
    }
    at = end + 1;
  }
  if (name.empty()) return false;
  // The folder is found as every open finds it, beneath the root; the last
  // name is looked at as it stands.
  const int dir = plat::OpenBeneath(root, folder, O_PATH | O_DIRECTORY);
  if (dir < 0) return false;
  struct stat st;
  const bool found = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  if (!found) return false;
  *mark = plat::MarkOf(st);
  return true;
}

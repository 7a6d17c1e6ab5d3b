#include "vfs/KroFileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ModuleText.h"
#include "platform/PathMap.h"

void KroFileIdentity::SetRoot(std::string posixRoot) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_root = std::move(posixRoot);
}

bool KroFileIdentity::Of(SeqPtr<WCHAR> providerPath, Id* id) const {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    root = m_root;
  }
  if (root.empty()) return false;
  std::string below = plat::Utf16ToUtf8(std::u16string_view(providerPath.data(), providerPath.size()));
  while (!below.empty() && below.front() == '/') below.erase(0, 1);
  while (!below.empty() && below.back() == '/') below.pop_back();
  if (below.empty()) return false;
  // The folder is found as every open finds it, beneath the root; the last
  // name is looked at as it stands.
  const size_t cut = below.rfind('/');
  const int folder =
      plat::OpenBeneath(root, cut == std::string::npos ? std::string() : below.substr(0, cut), O_PATH | O_DIRECTORY);
  if (folder < 0) return false;
  struct stat st;
  const bool found =
      fstatat(folder, (cut == std::string::npos ? below : below.substr(cut + 1)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(folder);
  if (!found) return false;
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

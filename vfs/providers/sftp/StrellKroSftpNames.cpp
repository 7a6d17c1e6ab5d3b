/*
 * Turns a server's path into a mount path by cutting the root path off the front, and measures how
 * deep a link sits.
 */
#include "vfs/providers/sftp/StrellKroSftpNames.h"

#include "platform/LinkText.h"

namespace KroSftpNames {

bool ToKroPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> remotePath, basic_ncstring<WCHAR>& kroPath) {
  kroPath.clear();
  SeqPtr<WCHAR> rest = remotePath;
  if (!rootPath.empty()) {
    if (remotePath.size() < rootPath.size()) return false;
    // Root "/srv" refuses "/srvold": the unit after the prefix must be "/".
    if (remotePath.size() > rootPath.size() && remotePath[rootPath.size()] != u'/') return false;
    if (!remotePath.StartsWith(rootPath)) return false;
    rest = SeqPtr<WCHAR>(remotePath.data() + rootPath.size(), remotePath.size() - rootPath.size());
  }
  kroPath = rest.empty() ? basic_ncstring<WCHAR>(SeqPtr<WCHAR>(u"/")) : basic_ncstring<WCHAR>(rest);
  return true;
}

bool WalkStaysBeneath(SeqPtr<WCHAR> text, int64_t depth) {
  return plat::LinkTextStaysBeneath(std::u16string_view(text.data(), text.size()), depth);
}

int64_t FolderDepth(SeqPtr<WCHAR> kroPath) {
  int64_t names = 0;
  for (uint64_t i = 0; i < kroPath.size(); ++i)
    if (kroPath[i] != u'/' && (i == 0 || kroPath[i - 1] == u'/')) ++names;
  // The last name is no folder: "/a//b/link" has 3 names and gives 2; "/" gives 0, not -1.
  return names > 0 ? names - 1 : 0;
}

}  // namespace KroSftpNames

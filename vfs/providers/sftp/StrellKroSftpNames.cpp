#include "vfs/providers/sftp/StrellKroSftpNames.h"

namespace KroSftpNames {

bool ToKroPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> remotePath, basic_ncstring<WCHAR>& kroPath) {
  kroPath.clear();
  SeqPtr<WCHAR> rest = remotePath;
  if (!rootPath.empty()) {
    if (remotePath.size() < rootPath.size()) return false;
    if (remotePath.size() > rootPath.size() && remotePath[rootPath.size()] != u'/') return false;
    if (!remotePath.StartsWith(rootPath)) return false;
    rest = SeqPtr<WCHAR>(remotePath.data() + rootPath.size(), remotePath.size() - rootPath.size());
  }
  kroPath = rest.empty() ? basic_ncstring<WCHAR>(SeqPtr<WCHAR>(u"/")) : basic_ncstring<WCHAR>(rest);
  return true;
}

bool WalkStaysBeneath(SeqPtr<WCHAR> text, int64_t depth) {
  uint64_t start = 0;
  for (uint64_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'/') continue;
    const SeqPtr<WCHAR> name(text.data() + start, i - start);
    start = i + 1;
    if (name.size() == 2 && name[0] == u'.' && name[1] == u'.') {
      if (--depth < 0) return false;
    } else if (!name.empty() && !(name.size() == 1 && name[0] == u'.')) {
      ++depth;
    }
  }
  return true;
}

int64_t FolderDepth(SeqPtr<WCHAR> kroPath) {
  int64_t names = 0;
  for (uint64_t i = 0; i < kroPath.size(); ++i)
    if (kroPath[i] != u'/' && (i == 0 || kroPath[i - 1] == u'/')) ++names;
  return names > 0 ? names - 1 : 0;
}

}  // namespace KroSftpNames

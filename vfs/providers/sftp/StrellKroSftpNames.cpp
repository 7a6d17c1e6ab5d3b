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

}  // namespace KroSftpNames

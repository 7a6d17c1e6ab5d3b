#include "vfs/providers/sftp/StrellKroSftpNames.h"

#include <string>

#include "platform/CodePage.h"
#include "platform/FileAttrs.h"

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

bool IsListableName(SeqPtr<WCHAR> name) {
  return plat::IsAddressableName(std::u16string_view(name.data(), name.size()));
}

basic_ncstring<WCHAR> ShownName(SeqPtr<WCHAR> name) {
  static const char kHex[] = "0123456789ABCDEF";
  basic_ncstring<WCHAR> shown;
  for (uint64_t i = 0; i < name.size(); ++i) {
    const WCHAR c = name[i];
    if (c < 0xDC80 || c > 0xDCFF) {
      shown.push_back(c);
      continue;
    }
    const unsigned b = c & 0xFF;
    for (WCHAR d : {WCHAR(u'\\'), WCHAR(u'x'), WCHAR(kHex[b >> 4]), WCHAR(kHex[b & 0xF])}) shown.push_back(d);
  }
  return shown;
}

}  // namespace KroSftpNames

#include "vfs/KroPluginModule.h"

#include <iterator>

#include "base/PathSyntax.h"
#include "base/WException.h"
#include "platform/CaseMap.h"
#include "platform/LastError.h"
#include "platform/ModuleLoader.h"
#include "platform/NameMap.h"
#include "platform/NameOps.h"
#include "platform/WinError.h"
#include "vfs/SettingsTree.h"

namespace {

bool HasChar(SeqPtr<WCHAR> text, WCHAR ch) {
  for (WCHAR c : text)
    if (c == ch) return true;
  return false;
}

// The normal absolute form of an absolute Windows path ("." and ".."
// resolved, "/" turned into "\", no trailing "\", the drive letter in
// upper case: the drive table reads "c:" as "C:", so both name one folder),
// or an empty text for a path that is not absolute or holds U+0000.
ncwstring NormalAbsolute(SeqPtr<WCHAR> path) {
  SeqPtr<WCHAR> rest = path;
  if (HasChar(path, 0) || TakePathRoot(rest, 1).empty()) return ncwstring();
  ncwstring full = FullWinPath(path);
  while (full.size() > 3 && full.back() == u'\\') full.pop_back();
  if (full.size() > 1 && full[1] == u':') full[0] = plat::AsciiUpper(full[0]);
  return full;
}

// Whether the module file is a plain file or absent (the load reports
// that): a symbolic link in the folder could lead anywhere, so the folder's
// own files alone load. A name ending in ".dll" loads the ".so" file of the
// same stem, which is checked too.
bool PlainFileOrAbsent(const ncwstring& file) {
  auto plain = [](const WCHAR* path) {
    const DWORD a = GetFileAttributesW(path);
    return a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  };
  if (!plain(file.c_str())) return false;
  if (!file.AsSeq().EndsWith(u".dll", SeqCmpAsciiNoCase)) return true;
  ncwstring so(SeqPtr<WCHAR>(file.data(), file.size() - 4));
  so.append(u".so");
  return plain(so.c_str());
}

}  // namespace

bool KroPluginModules::ModuleNameLess::operator()(const RefPtrConst<QtStr>& a, const RefPtrConst<QtStr>& b) const {
  return CompareSeq(a.GetRef().AsSeq(), b.GetRef().AsSeq(), SeqCmpBinary) < 0;
}

KroPluginModules::KroPluginModules(RefPtrConst<QtStr> folder, LoadFn load) : m_load(load ? load : &LoadLibraryW) {
  if (folder) {
    ncwstring normal = NormalAbsolute(folder->AsSeq());
    if (!normal.empty()) m_folder = RefPtrConst<QtStr>(new QtStr(static_cast<ncwstring&&>(normal)));
  }
}

RefPtrConst<QtStr> KroPluginModules::FolderSetting(const QtNameValueTree& root) {
  RefPtrConst<QtStr> v = SettingsTree::GetValue(root, u"PluginFolder");
  if (v && v->empty()) return nullptr;
  return v;
}

DWORD KroPluginModules::FileOf(SeqPtr<WCHAR> name, ncwstring& file) const {
  if (name.empty() || HasChar(name, 0)) return ERROR_INVALID_NAME;
  if (!m_folder) return ERROR_ACCESS_DENIED;
  const SeqPtr<WCHAR> folder = m_folder->AsSeq();
  SeqPtr<WCHAR> rest = name;
  if (TakePathRoot(rest, 1).empty()) {
    // Any name but an absolute path is one file name of the folder, as the
    // file system spells it ("a:b.so" and "a\b.so" among them), carried
    // into the folder's Windows path by the one mapping of names; one that
    // cannot be carried ("." and "..", an image already in it) is no name
    // of a module, and a relative path leads elsewhere.
    if (HasChar(name, u'/')) return ERROR_ACCESS_DENIED;
    const std::u16string_view text(name.data(), name.size());
    if (!plat::CanCarryName(text)) return ERROR_INVALID_NAME;
    const std::u16string mapped = plat::ToWindowsText(text);
    file = JoinWinPath(folder, SeqPtr<WCHAR>(mapped.data(), mapped.size()));
    return 0;
  }
  // An absolute name must name a file directly in the folder once "." and
  // ".." are resolved; the comparison is exact, like the file names.
  file = NormalAbsolute(name);
  const bool inside = file.size() > folder.size() + 1 && file.AsSeq().StartsWith(folder) &&
                      (folder.back() == u'\\' || file[folder.size()] == u'\\');
  const uint64_t nameStart = folder.back() == u'\\' ? folder.size() : folder.size() + 1;
  if (!inside || HasChar(SeqPtr<WCHAR>(file.data() + nameStart, file.size() - nameStart), u'\\'))
    return ERROR_ACCESS_DENIED;
  return 0;
}

HMODULE KroPluginModules::TryLoad(const QtStr& name, DWORD& error) {
  ncwstring file;
  error = FileOf(name.AsSeq(), file);
  if (error) return nullptr;
  if (!PlainFileOrAbsent(file)) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  SetLastError(0);
  HMODULE module = m_load(file.c_str());
  error = module ? 0 : GetLastError();
  if (!module && error == 0) error = ERROR_MOD_NOT_FOUND;
  return module;
}

HMODULE KroPluginModules::Load(RefPtr<QtNameValueTree>& node) {
  const QtNameValueTree& current = node.GetRef();
  RefPtrConst<QtStr> name = current.m_value ? RefPtrConst<QtStr>(current.m_value) : RefPtrConst<QtStr>(new QtStr());
  auto found = m_table.find(name);
  if (found != m_table.end()) return found->second;

  DWORD firstError = 0;
  HMODULE module = TryLoad(name.GetRef(), firstError);
  if (module) {
    m_table.emplace(name, module);
    return module;
  }
  const WinApiError failure(u"LoadLibrary()", firstError);

  RefPtr<QtStr> name64 = GetPluginFileName64(name->AsSeq());
  if (!name64) throw failure;
  RefPtrConst<QtStr> key64(name64);
  found = m_table.find(key64);
  if (found != m_table.end()) {
    module = found->second;
  } else {
    DWORD ignored = 0;
    module = TryLoad(name64.GetRef(), ignored);
    if (!module) throw failure;
    m_table.emplace(key64, module);
  }
  RefPtr<QtNameValueTree> replaced(new QtNameValueTree(current.m_name, name64, current.m_nested));
  node = replaced;
  return module;
}

RefPtr<QtStr> KroPluginModules::GetPluginFileName64(SeqPtr<WCHAR> name) {
  if (!name.EndsWith(u".dll", SeqCmpAsciiNoCase)) return nullptr;
  const SeqPtr<WCHAR> stem(name.data(), name.size() - 4);
  const SeqPtr<WCHAR> ext(name.data() + stem.size(), 4);
  RefPtr<QtStr> r(new QtStr());
  if (stem.EndsWith(u"32")) {
    r->append(SeqPtr<WCHAR>(stem.data(), stem.size() - 2));
  } else if (stem.EndsWith(u"64")) {
    return nullptr;
  } else {
    r->append(stem);
  }
  r->append(u"64");
  r->append(ext);
  return r;
}

uint8_t KroPluginModules::ParseShareMode(const QtNameValueTree& tree, SeqPtr<WCHAR> key) {
  RefPtrConst<QtStr> value = SettingsTree::GetValue(tree, key);
  if (!value) return 0;
  uint8_t bits = 0;
  for (size_t b = 0; b < std::size(SettingWords::kFileShare); ++b)
    if (CountListedWords(value->AsSeq(), SettingWords::kFileShare[b])) bits |= static_cast<uint8_t>(1u << b);
  return bits;
}

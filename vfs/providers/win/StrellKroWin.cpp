// The local provider's core: objects and their table, settings and the root
// directory, path mapping and validation, request extraction and errors.
#include "vfs/providers/win/StrellKroWin.h"

#include <cstring>

#include "base/FileQueries.h"
#include "base/PathSyntax.h"
#include "framework/StrellCtlST.h"
#include "platform/DiskFile.h"
#include "platform/FileQuery.h"
#include "platform/Heap.h"
#include "platform/LastError.h"
#include "platform/NameMap.h"
#include "platform/NtStatus.h"
#include "platform/PathMap.h"
#include "platform/VolumeSpace.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroOpen.h"
#include "vfs/KroLog.h"
#include "vfs/KroProviderTexts.h"
#include "vfs/KroStatus.h"
#include "vfs/KroStartFailure.h"
#include "vfs/SettingsTree.h"

namespace {

using W = SeqPtr<WCHAR>;

constexpr uint32_t kStatus(KroStatusCode c) { return static_cast<uint32_t>(c); }

bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The length of the root of a Windows path: X:\ (3), or \\server\share (up
// to the share's end); 0 without a root. Backslash is the only separator.
uint64_t WinRootLength(W p) {
  if (p.size() >= 3 && IsLetter(p[0]) && p[1] == u':' && p[2] == u'\\') return 3;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    uint64_t i = 2;
    const uint64_t server = i;
    while (i < p.size() && p[i] != u'\\') ++i;
    if (i == server || i >= p.size()) return 0;
    const uint64_t share = ++i;
    while (i < p.size() && p[i] != u'\\') ++i;
    if (i == share) return 0;
    return i;
  }
  return 0;
}

bool EqualsAsciiNoCase(W a, const char* b) {
  const uint64_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (uint64_t i = 0; i < n; ++i) {
    WCHAR c = a[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    char d = b[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != static_cast<WCHAR>(d)) return false;
  }
  return true;
}

const RefPtrConst<QtStr>& ModuleName() {
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroWin"));
  return name;
}

}  // namespace

// --- objects -----------------------------------------------------------------------

StrellKroWin::FsObj::~FsObj() = default;

StrellKroWin::FsDir::~FsDir() {
  m_storedError.Reset();
  m_pendingNames.clear();
}

StrellKroWin::FsFile::FsFile() = default;

StrellKroWin::FsFile::~FsFile() {
  if (m_bridgeFile.Valid()) {
    uint32_t flags = 0;
    BufIoBridge::Instance().Bridge_FinalizeFile(m_bridgeFile, flags);
  }
  m_privTakeOwnership.Release();
  m_privRestore.Release();
  m_privBackup.Release();
  m_privSecurity.Release();
}

void StrellKroWin::FsFile::PrivUse::Take() {
  if (held) return;
  priv->Use(false);
  held = true;
}

void StrellKroWin::FsFile::PrivUse::Release() {
  if (!held) return;
  held = false;
  priv->Free();
}

HANDLE StrellKroWin::FsHandle::ReOpen(DWORD flags, DWORD access, DWORD shareMode) const {
  FsHandle* self = const_cast<FsHandle*>(this);
  uint32_t mode = self->AsDir() ? 2u : (self->AsFile() ? 1u : 0u);
  if (m_shareMode & FILE_SHARE_DELETE) mode |= 0x4;
  return ReOpenHandle(mode, m_hFile.Get(), flags, access, shareMode);
}

DWORD StrellKroWin::FsHandle::ReOpenFlags() const {
  return (m_flagsAndAttrs & (FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT)) | FILE_FLAG_OVERLAPPED;
}

// --- the component ------------------------------------------------------------------------

StrellKroWin::StrellKroWin() {
  plat::KeepLargeBlocks();
  m_fileIdentity = RefPtr<KroFileIdentity>(new KroFileIdentity);
}

StrellKroWin::~StrellKroWin() {
  // Buffers of I/O still in flight belong to their records: wait for them.
  if (!m_pendingIos.empty()) WaitAllPendingIo();
  for (uint64_t i = 0; i < m_freeIos.size(); ++i) delete m_freeIos[i];
  m_freeIos.clear();
  ClearFsObjs();
}

RefPtrConst<QtStr> StrellKroWin::GetModuleName() const { return ModuleName(); }

// --- the object table ---------------------------------------------------------------------

StrellKroWin::FsObj* StrellKroWin::AddFsObj(OwnPtr<FsObj> obj) {
  obj->m_handle = NewHandle();
  const SeqPtr<unsigned char> key = obj->m_handle->GetData();
  if (!m_fsObjs.emplace(key, obj.Get()).second)
    throw Exit(ErrCls::Strell, 0, u"StrellKroWin: Adding FS object failed: The associated handle is already used.");
  return obj.Release();
}

void StrellKroWin::RemoveFsObj(SeqPtr<unsigned char> handle) {
  auto it = m_fsObjs.find(handle);
  if (it == m_fsObjs.end())
    throw Exit(ErrCls::Strell, 0, u"StrellKroWin: Removing FS object failed: The provided handle does not exist.");
  FsObj* obj = it->second;
  m_fsObjs.erase(it);
  if (obj == m_lastFound) m_lastFound = nullptr;
  delete obj;
}

StrellKroWin::FsObj* StrellKroWin::FindFsObj(SeqPtr<unsigned char> handle) const {
  // A file's requests come one after the other (its reads, then its
  // close): the object found last is looked at before the table.
  if (m_lastFound) {
    const SeqPtr<unsigned char> last = m_lastFound->m_handle->GetData();
    if (last.size() == handle.size() && std::memcmp(last.data(), handle.data(), handle.size()) == 0)
      return m_lastFound;
  }
  auto it = m_fsObjs.find(handle);
  if (it == m_fsObjs.end()) return nullptr;
  m_lastFound = it->second;
  return m_lastFound;
}

void StrellKroWin::ClearFsObjs() {
  // The keys are views of the objects' own bytes: take the objects out
  // before they go.
  std::map<SeqPtr<unsigned char>, FsObj*, KroHandleLess> objs;
  objs.swap(m_fsObjs);
  m_lastFound = nullptr;
  for (auto& [key, obj] : objs) delete obj;
}

// --- settings --------------------------------------------------------------------------------

RefPtrConst<QtStr> StrellKroWin::GetEnvSetting(const WCHAR* name) {
  ncwstring value;
  try {
    if (!TryGetEnvironmentVariableT(name, value) || value.empty()) return nullptr;
  } catch (WException&) {
    return nullptr;
  }
  if (!m_envVarsUsed.empty()) m_envVarsUsed.push_back(u',');
  m_envVarsUsed.append(name);
  return RefPtrConst<QtStr>(new QtStr(value));
}

namespace {

RefPtrConst<QtStr> KeyValue(const QtKroInit& init, const WCHAR* key) {
  return init.m_root ? SettingsTree::GetValue(init.m_root.GetRef(), key) : RefPtrConst<QtStr>();
}

// The word of a setting, or -1 when it is no word of the list.
struct WordValue {
  const char* word;
  int value;
};

template <size_t N>
int MatchWord(W text, const WordValue (&words)[N]) {
  if (IsFalseSettingWord(text)) return 0;
  for (const WordValue& w : words)
    if (EqualsAsciiNoCase(text, w.word)) return w.value;
  return -1;
}

}  // namespace

uint32_t StrellKroWin::GetNumberSetting(const QtKroInit& init, const WCHAR* key, const WCHAR* envName, uint32_t def) {
  RefPtrConst<QtStr> v = KeyValue(init, key);
  if (!v) v = GetEnvSetting(envName);
  if (!v) return def;
  W text = v->AsSeq();
  if (IsFalseSettingWord(text)) return 0xFFFFFFFFu;
  auto blank = [](WCHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; };
  while (!text.empty() && blank(text.back())) text = W(text.data(), text.size() - 1);
  if (text.empty()) return def;
  while (!text.empty() && blank(text.front())) text.Skip(1);
  if (text.empty() || text[0] < u'0' || text[0] > u'9') return def;
  const uint64_t n = text.ReadNrWord64(10, 0xFFFFFFFFu);
  if (!text.empty() || n >= 0xFFFFFFFFu) return def;
  return static_cast<uint32_t>(n);
}

bool StrellKroWin::HandleInit(const QtKroInit& init) {
  if (!SetUpRoot(init)) return false;

  auto word = [&](const WCHAR* key, const WCHAR* env) -> RefPtrConst<QtStr> {
    RefPtrConst<QtStr> v = KeyValue(init, key);
    if (!v && env) v = GetEnvSetting(env);
    return v;
  };
  {
    m_ownerGroup = OwnerGroupMode::IfUnknown_Default;
    static const WordValue kWords[] = {{"IfUnknown-Error", 2}, {"UnknownToError", 2}, {"IfUnknown-Default", 1},
                                       {"UnknownToDefault", 1}};
    if (RefPtrConst<QtStr> v = word(u"OwnerGroup", nullptr))
      if (int n = MatchWord(v->AsSeq(), kWords); n >= 0) m_ownerGroup = static_cast<OwnerGroupMode>(n);
  }
  {
    m_acl = AclMode::IfUnknownAce_DefaultAcl;
    static const WordValue kWords[] = {
        {"IfUnknownAce-Ignore", 3}, {"IfUnknownAce-Error", 2}, {"IfUnknownAce-DefaultAcl", 1}};
    if (RefPtrConst<QtStr> v = word(u"Acl", nullptr))
      if (int n = MatchWord(v->AsSeq(), kWords); n >= 0) m_acl = static_cast<AclMode>(n);
  }
  m_showHidden = true;
  if (RefPtrConst<QtStr> v = word(u"ShowHidden", nullptr))
    if (IsFalseSettingWord(v->AsSeq())) m_showHidden = false;
  {
    m_trueAsync = TrueAsyncMode::ReadWrite;
    static const WordValue kWords[] = {{"Read", 1}, {"Write", 2}, {"ReadWrite", 3}};
    if (RefPtrConst<QtStr> v = word(u"TrueAsync", u"TRSSHSERVER_TRUEASYNC"))
      if (int n = MatchWord(v->AsSeq(), kWords); n >= 0) m_trueAsync = static_cast<TrueAsyncMode>(n);
  }
  {
    m_noBuffering = NoBufferingMode::NetworkUploads;
    static const WordValue kWords[] = {
        {"IfRequested", 1}, {"Network", 2}, {"Uploads", 3}, {"NetworkUploads", 4}, {"AllFiles", 5}};
    if (RefPtrConst<QtStr> v = word(u"NoBuffering", u"TRSSHSERVER_NOBUFFERING"))
      if (int n = MatchWord(v->AsSeq(), kWords); n >= 0) m_noBuffering = static_cast<NoBufferingMode>(n);
  }
  {
    m_bufIoBridge = BufIoBridgeMode::IfNoBuf;
    static const WordValue kWords[] = {{"IfNoBuffering", 1}, {"Always", 2}};
    if (RefPtrConst<QtStr> v = word(u"BufIoBridge", u"TRSSHSERVER_BUFIOBRIDGE"))
      if (int n = MatchWord(v->AsSeq(), kWords); n >= 0) m_bufIoBridge = static_cast<BufIoBridgeMode>(n);
  }
  m_sizeUpdateDelayMs = 5000;
  m_sizeUpdateDelayMs = GetNumberSetting(init, u"SizeUpdateDelayMs", u"TRSSHSERVER_SIZEUPDATEDELAYMS", 5000);
  m_bufIoBridgeFlushMs = 1000;
  m_bufIoBridgeFlushMs = GetNumberSetting(init, u"BufIoBridgeFlushMs", u"TRSSHSERVER_BUFIOBRIDGEFLUSHMS", 1000);

  static const WCHAR* const kOwnerGroup[] = {u"Disable", u"IfUnknown_Default", u"IfUnknown_Error"};
  static const WCHAR* const kAcl[] = {u"Disable", u"IfUnknownAce_DefaultAcl", u"IfUnknownAce_Error",
                                      u"IfUnknownAce_Ignore"};
  static const WCHAR* const kTrueAsync[] = {u"Disable", u"Read", u"Write", u"ReadWrite"};
  static const WCHAR* const kNoBuf[] = {u"Disable", u"IfRequested", u"Network", u"Uploads", u"NetworkUploads",
                                        u"AllFiles"};
  static const WCHAR* const kBridge[] = {u"Disable", u"IfNoBuf", u"Always"};
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitSuccess), 12);
  log.AddParameters();
  log.AddStr(u"ownerGroup", kOwnerGroup[static_cast<int>(m_ownerGroup)], 0);
  log.AddStr(u"acl", kAcl[static_cast<int>(m_acl)], 0);
  log.AddBln(u"showHidden", m_showHidden, 0);
  log.AddNum(u"sizeUpdateDelayMs", m_sizeUpdateDelayMs, 0);
  log.AddStr(u"trueAsync", kTrueAsync[static_cast<int>(m_trueAsync)], 0);
  log.AddStr(u"noBuffering", kNoBuf[static_cast<int>(m_noBuffering)], 0);
  log.AddStr(u"bufIoBridge", kBridge[static_cast<int>(m_bufIoBridge)], 0);
  log.AddNum(u"bufIoBridgeFlushMs", m_bufIoBridgeFlushMs, 0);
  if (!m_envVarsUsed.empty()) log.AddStr(u"envVarsUsed", m_envVarsUsed.AsSeq(), 0);
  SendLog(init.m_outLog, false, log);
  return true;
}

// --- the root directory ----------------------------------------------------------------------

bool StrellKroWin::SetUpRoot(const QtKroInit& init) {
  m_rootLogPort = init.m_outLog;
  m_rootDirPath = m_unlimitedAccess ? ncwstring() : ncwstring(m_rootPath->AsSeq());
  if (!m_unlimitedAccess && m_rootDirPath.empty()) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitFailure),
               u"Virtual filesystem module could not be initialized: no root directory configured.", 0, 2);
    log.AddResultText(u"An empty root directory is not allowed. Use '/' to permit unlimited access.");
    SendLog(init.m_outLog, false, log);
    return false;
  }
  if (m_rootDirPath.AsSeq().Equals(u"/")) m_rootDirPath = ncwstring();
  if (m_rootDirPath.empty()) return true;

  const ncwstring configured = m_rootDirPath;
  auto fail = [&](const SystemError* error) {
    KroLog log(*this, 11206, u"Root directory could not be normalized while initializing module.", 0, 5);
    log.AddFlagItem(kKroLogNotStarted, 0);
    log.AddParameters();
    log.AddPath(configured.AsSeq());
    if (error)
      log.AddResultError(*error);
    else
      log.AddResultText(u"Root directory is invalid.");
    SendLog(init.m_outLog, false, log);
    return false;
  };
  if (ValidateWinPath(m_rootDirPath.AsSeq(), KroPathKind::Directory) != kPathValid) return fail(nullptr);
  ncwstring longForm;
  const int conv = MakeLongPath(m_rootDirPath.AsSeq(), longForm, 1);
  if (conv > 1) return fail(nullptr);
  if (conv == 1) {
    // A drive root is neither normalised nor created.
    m_rootDirLong = longForm;
  } else {
    ncwstring full;
    try {
      full = GetFullPathNameT(longForm.c_str());
    } catch (const SystemError& e) {
      return fail(&e);
    }
    ncwstring normal = full;
    try {
      normal = GetLongPathNameT(full.c_str());
    } catch (const SystemError&) {
      // A root that does not exist yet keeps its full form.
    }
    ncwstring back;
    if (FromLongPathValidated(normal.AsSeq(), back, true, KroPathKind::Directory) != kPathValid) return fail(nullptr);
    m_rootDirPath = back;
    m_rootDirLong = normal;
    if (m_createRoot) CreateRootDirs();
  }
  // The mount's own handle on its root: every open below resolves beneath
  // it. A root missing now is opened again when a request needs it.
  m_rootDir.Reset(CreateFileW(m_rootDirLong.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!m_rootDir.Valid()) m_rootDir.Reset();
  // The root's holds on new files are bound to the files below this root.
  std::string posixRoot;
  if (plat::Drives()->ToPosix(std::u16string_view(m_rootDirPath.data(), m_rootDirPath.size()), &posixRoot) == 0)
    m_fileIdentity->SetRoot(std::move(posixRoot));
  return true;
}

void StrellKroWin::CreateRootDirs() {
  ncwstring L = m_rootDirLong;
  uint64_t start;
  if (L.AsSeq().StartsWith(u"\\\\?\\UNC\\")) {
    start = 8;
    for (int skip = 0; skip < 2; ++skip) {
      while (start < L.size() && L[start] != u'\\') ++start;
      if (start < L.size()) ++start;
    }
  } else {
    start = 7;
  }
  if (start >= L.size()) return;
  // Whether the path exists and is a folder, and making one folder: through
  // the drive table, like every path of the process (the root is the
  // administrator's setting, not a client's path).
  auto attrsOf = [](const ncwstring& p, DWORD& attrs) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool dir = IsDirectoryHandle(h);
    CloseHandle(h);
    attrs = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    return true;
  };
  auto makeDir = [](const ncwstring& p) { return plat::CreateFolder(p.c_str()); };
  DWORD attrs = 0;
  auto report = [&](uint32_t code, SeqPtr<WCHAR> desc, const ncwstring& path, const SystemError* e,
                    SeqPtr<WCHAR> text) {
    KroLog log(*this, code, desc, 0, 4);
    log.AddParameters();
    log.AddPath(path.AsSeq());
    if (e) log.AddResultError(*e);
    if (!text.empty()) log.AddResultText(text);
    SendLog(m_rootLogPort, false, log);
  };
  if (attrsOf(L, attrs)) {
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
      report(11612, u"Root directory could not be created.", m_rootDirPath, nullptr,
             u"Root directory already exists as a file.");
    return;
  }
  bool createdSomething = false;
  bool createdFinal = false;
  DWORD remembered = 0;
  SeqPtr<WCHAR> existsAsFile;
  for (uint64_t i = start; i <= L.size(); ++i) {
    if (i < L.size() && L[i] != u'\\') continue;
    const bool final = i == L.size();
    ncwstring prefix(L.c_str(), i);
    if (attrsOf(prefix, attrs)) {
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        existsAsFile = final ? W(u"Root directory already exists as a file.")
                             : W(u"Part of the root directory already exists as a file.");
        break;
      }
      remembered = 0;
      continue;
    }
    if (makeDir(prefix)) {
      if (final) {
        createdFinal = true;
      } else {
        createdSomething = true;
        KroLog log(*this, 11618, u"Root's parent directory created.", 0, 3);
        log.AddParameters();
        log.AddPath(FromLongPathChecked(prefix.AsSeq()).AsSeq());
        SendLog(m_rootLogPort, false, log);
      }
      continue;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && attrsOf(prefix, attrs)) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) continue;
      existsAsFile = final ? W(u"Root directory already exists as a file.")
                           : W(u"Part of the root directory already exists as a file.");
      break;
    }
    if (!remembered) remembered = err;
  }
  if (!existsAsFile.empty()) {
    report(11612, u"Root directory could not be created.", m_rootDirPath, nullptr, existsAsFile);
  } else if (remembered) {
    WinApiError e(u"CreateDirectoryW()", remembered);
    report(11612, u"Root directory could not be created.", m_rootDirPath, &e, W());
  } else if (createdFinal || createdSomething) {
    report(11613, u"Root directory created.", m_rootDirPath, nullptr, W());
  }
}

// --- paths ----------------------------------------------------------------------------------------

void StrellKroWin::AppendWinForm(ncwstring& winPath, W kroText) {
  const uint64_t from = winPath.size();
  winPath.append(kroText);
  plat::ToWindowsPathText(winPath.buffer() + from, winPath.size() - from);
}

void StrellKroWin::AppendKroForm(ncwstring& kroPath, W winText) {
  const uint64_t from = kroPath.size();
  kroPath.append(winText);
  plat::FromWindowsPathText(kroPath.buffer() + from, kroPath.size() - from);
}

int StrellKroWin::KroToWinPath(RefPtrConst<QtStr>& path, ncwstring& winPath, KroPathKind kind) {
  const W p = path ? path->AsSeq() : W();
  // Every request path reaches a provider absolute; another ends the component.
  if (p.empty() || p[0] != u'/')
    throw Exit(ErrCls::Strell, 0, u"StrellKroWin: Unexpected KRO path received: Expecting absolute path.");
  if (p.size() == 1) {
    winPath = m_rootDirPath;
    return kPathValid;
  }
  // Each name crosses into the Windows path by the one mapping of names
  // (NameMap.h): "\", ":", the wildcards and the control characters as
  // their images, so that none of them separates, opens a stream or
  // matches. A name that cannot be carried (an image already in it, bytes
  // that were no UTF-8) is a name no file here may have. "." and ".." are
  // resolved by name, as ever; a run of three or more dots is a name.
  bool carried = true;
  for (uint64_t i = 1, begin = 1; i <= p.size() && carried; ++i) {
    if (i < p.size() && p[i] != u'/') continue;
    const std::u16string_view name(p.data() + begin, i - begin);
    carried = name.empty() || name == u"." || name == u".." || plat::CanCarryName(name);
    begin = i + 1;
  }
  if (!m_rootDirPath.empty()) {
    // One block for the root and the rest, not a second one for the append.
    winPath.reserve(m_rootDirPath.size() + p.size() + 1);
    winPath = m_rootDirPath;
    W rest = p;
    if (winPath.back() == u'\\') rest.Skip(1);
    AppendWinForm(winPath, rest);
  } else {
    // The drive view: a first name of one capital letter is that drive, as
    // the listing of the view names it; a longer one is a server.
    const W t(p.data() + 1, p.size() - 1);
    winPath = ncwstring();
    if (t.size() == 1 || (t.size() >= 2 && t[1] == u'/')) {
      winPath.push_back(t[0]);
      winPath.push_back(u':');
      if (t.size() == 1) winPath.push_back(u'\\');
      else AppendWinForm(winPath, W(t.data() + 1, t.size() - 1));
      if (t[0] < u'A' || t[0] > u'Z') return kPathMalformed;
    } else {
      winPath = ncwstring(u"\\\\");
      AppendWinForm(winPath, t);
    }
  }
  // The path as far as it maps stays for the records of a refusal.
  if (!carried) return kPathBadChar;
  return ValidateWinPath(winPath.AsSeq(), kind);
}

int StrellKroWin::ValidateWinPath(SeqPtr<WCHAR> p, KroPathKind kind) const {
  const uint64_t rootLen = WinRootLength(p);
  if (rootLen == 0) return kPathMalformed;
  // Past a drive's colon no character that Windows forbids in names stands
  // as itself: names carry them as their images (NameMap.h), so one that
  // does came from no name and is no path of this provider. A colon is
  // never a stream here: files have none.
  for (uint64_t i = 2; i < p.size(); ++i) {
    const WCHAR c = p[i];
    if (c == 0 || c == u'/' || (c != u'\\' && plat::IsCarriedChar(c))) return kPathMalformed;
  }
  if (!m_rootDirPath.empty()) {
    // The root check compares exactly: names differ by case here.
    const W root = m_rootDirPath.AsSeq();
    if (p.size() < root.size() || !p.StartsWith(root)) return kPathOutside;
    if (root.back() != u'\\' && p.size() > root.size() && p[root.size()] != u'\\') return kPathOutside;
  }
  uint64_t limit = m_maxPathLength;
  if (kind == KroPathKind::Directory && limit >= 247 && limit <= 259) limit = 246;
  if (p.size() > limit) return kPathTooLong;
  return kPathValid;
}

ncwstring StrellKroWin::ToLongPathChecked(SeqPtr<WCHAR> winPath, int* kind) const {
  ncwstring out;
  const int r = MakeLongPath(winPath, out, 1);
  if (r > 1) throw Exit(ErrCls::Strell, 0, u"StrellKroWin: Requested long path conversion for an invalid Windows path");
  if (kind) *kind = r == 1 ? 2 : 1;
  return out;
}

ncwstring StrellKroWin::FromLongPathChecked(SeqPtr<WCHAR> longPath) const {
  ncwstring out;
  if (longPath.StartsWith(u"\\\\?\\UNC\\")) {
    out = ncwstring(u"\\\\");
    out.append(W(longPath.data() + 8, longPath.size() - 8));
    return out;
  }
  if (longPath.StartsWith(u"\\\\?\\") && longPath.size() >= 6 && longPath[5] == u':') {
    out.assign(W(longPath.data() + 4, longPath.size() - 4));
    return out;
  }
  throw Exit(ErrCls::Strell, 0, u"StrellKroWin: Requested Windows path conversion for an invalid long path");
}

int StrellKroWin::FromLongPathValidated(SeqPtr<WCHAR> longPath, ncwstring& winPath, bool validate,
                                        KroPathKind kind) const {
  if (longPath.StartsWith(u"\\\\?\\UNC\\")) {
    winPath = ncwstring(u"\\\\");
    winPath.append(W(longPath.data() + 8, longPath.size() - 8));
  } else if (longPath.StartsWith(u"\\\\?\\") && longPath.size() >= 6 && longPath[5] == u':') {
    winPath.assign(W(longPath.data() + 4, longPath.size() - 4));
  } else {
    return kPathMalformed;
  }
  return validate ? ValidateWinPath(winPath.AsSeq(), kind) : kPathValid;
}

ncwstring StrellKroWin::GetVolumePathNameT(SeqPtr<WCHAR> path) {
  ncwstring p(path);
  // The volume path is a prefix of the path: a buffer a little longer than
  // the path holds it (every upload's open asks, so no 128 KiB buffer is
  // cleared for it); the largest size is the fallback.
  uint64_t size = p.size() + 260;
  ncwstring out(size, u'\0');
  BOOL ok = GetVolumePathNameW(p.c_str(), out.buffer(), static_cast<DWORD>(size));
  if (!ok && GetLastError() == ERROR_FILENAME_EXCED_RANGE && size < 65535) {
    size = 65535;
    out = ncwstring(size, u'\0');
    ok = GetVolumePathNameW(p.c_str(), out.buffer(), static_cast<DWORD>(size));
  }
  if (!ok) throw WinApiError(u"GetVolumePathName()", GetLastError());
  out = ncwstring(out.c_str());
  if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
  return out;
}

WCHAR* StrellKroWin::PrepareWinNativePath(WCHAR* path) {
  W p(path);
  if (WinRootLength(p) == 0) return nullptr;
  if (p.size() < 260 && !HasReservedComponent(p)) return path;
  const bool drive = p.size() >= 2 && p[1] == u':';
  ncwstring out(drive ? u"\\\\?\\" : u"\\\\?\\UNC\\");
  out.append(drive ? p : W(p.data() + 2, p.size() - 2));
  auto* mem = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, (out.size() + 1) * sizeof(WCHAR)));
  if (!mem) throw std::bad_alloc();
  std::memcpy(mem, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  return mem;
}

namespace {

// Where the names below root start in path; false when path is not root or
// below it.
bool NamesBelow(SeqPtr<WCHAR> root, SeqPtr<WCHAR> path, uint64_t& at) {
  if (root.empty() || !path.StartsWith(root)) return false;
  at = root.size();
  if (at < path.size() && root.back() != u'\\') {
    if (path[at] != u'\\') return false;
    ++at;
  }
  return true;
}

}  // namespace

bool StrellKroWin::BelowRootAt(SeqPtr<WCHAR> longPath, uint64_t& at) const {
  return NamesBelow(m_rootDirLong.AsSeq(), longPath, at);
}

bool StrellKroWin::BelowRoot(SeqPtr<WCHAR> longPath, ncwstring& below) const {
  uint64_t at = 0;
  if (!BelowRootAt(longPath, at)) return false;
  below.assign(W(longPath.data() + at, longPath.size() - at));
  return true;
}

HANDLE StrellKroWin::CreateFileAt(SeqPtr<WCHAR> longPath, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                                  DWORD disposition, DWORD flags, mode_t createMode) const {
  if (m_rootDirPath.empty()) {
    plat::DiskOpenOptions clientFile;
    clientFile.createMode = createMode;
    ncwstring p(longPath);
    return plat::OpenDiskFile(p.c_str(), access, shareMode, sa, disposition, flags, clientFile);
  }
  uint64_t at = 0;
  if (!BelowRootAt(longPath, at)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileBelowRoot(W(longPath.data() + at, longPath.size() - at), access, shareMode, sa, disposition, flags,
                             createMode);
}

HANDLE StrellKroWin::CreateFileAtWinPath(SeqPtr<WCHAR> winPath, DWORD access, DWORD shareMode,
                                         LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                                         mode_t createMode) const {
  if (m_rootDirPath.empty()) {
    const ncwstring L = ToLongPathChecked(winPath);
    return CreateFileAt(L.AsSeq(), access, shareMode, sa, disposition, flags, createMode);
  }
  // The long form of the root is the long form of its Windows path, so the
  // names below it are the same in both forms of a path.
  uint64_t at = 0;
  if (!NamesBelow(m_rootDirPath.AsSeq(), winPath, at)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileBelowRoot(W(winPath.data() + at, winPath.size() - at), access, shareMode, sa, disposition, flags,
                             createMode);
}

HANDLE StrellKroWin::CreateFileBelowRoot(SeqPtr<WCHAR> below, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                                         DWORD disposition, DWORD flags, mode_t createMode) const {
  // Files made here belong to the client, not to the process: they get the
  // permissions any program of this user would give them (0666 less the
  // umask, or less where the client asked for less; the read-only
  // attribute takes the write bits away).
  plat::DiskOpenOptions clientFile;
  clientFile.createMode = createMode;
  if (!m_rootDir.Valid()) {
    // The root did not exist at start: take it now that it may.
    HANDLE h = CreateFileW(m_rootDirLong.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
      return INVALID_HANDLE_VALUE;
    }
    const_cast<AutoHandle&>(m_rootDir).Reset(h);
  }
  // The part below the root is handed over as it lies in the path.
  return plat::OpenDiskFileBeneath(m_rootDir.Get(), std::u16string_view(below.data(), below.size()), access,
                                   shareMode, sa, disposition, flags, clientFile);
}

HANDLE StrellKroWin::CreateFileOpenExisting(SeqPtr<WCHAR> longPath, DWORD flags, DWORD access,
                                            DWORD shareMode) const {
  return CreateFileAt(longPath, access, shareMode, nullptr, OPEN_EXISTING, flags);
}

HANDLE StrellKroWin::CreateFileOpenExistingOrThrow(SeqPtr<WCHAR> longPath, DWORD flags, DWORD access,
                                                   DWORD shareMode) const {
  HANDLE h = CreateFileOpenExisting(longPath, flags, access, shareMode);
  if (h == INVALID_HANDLE_VALUE) throw WinApiError(u"CreateFileW()", GetLastError());
  return h;
}

// --- extraction and errors ----------------------------------------------------------------

SeqPtr<WCHAR> StrellKroWin::WinPathForLog(SeqPtr<WCHAR> winPath) { return winPath.empty() ? W(u"Drives") : winPath; }

namespace {

// What follows "The provided path contains" when a name in it cannot cross
// into a Windows path (NameMap.h).
constexpr const WCHAR* kNameNotCarried =
    u" a name that is not allowed: no file name here may hold U+F001 to U+F01F, U+F022, U+F02A, U+F03A, U+F03C, "
    u"U+F03E, U+F03F, U+F05C or U+F07C, nor bytes that are not UTF-8";

void ReasonText(ncwstring& out, int result, bool plural) {
  switch (result) {
    case -1: out.append(plural ? u" are" : u" is"); out.append(u" invalid"); break;
    case -2: out.append(plural ? u" point" : u" points"); out.append(u" outside this provider"); break;
    case -3: out.append(plural ? u" are" : u" is"); out.append(u" too long"); break;
    case -6:
      out.append(plural ? u" contain" : u" contains");
      out.append(kNameNotCarried);
      break;
    default: out.append(plural ? u" are" : u" is"); out.append(u" OK"); break;
  }
}

}  // namespace

ncwstring StrellKroWin::PathProblemText(SeqPtr<WCHAR> subject, int result) {
  W s = subject;
  while (!s.empty() && (s.back() == u'\t' || s.back() == u'\n' || s.back() == u'\r' || s.back() == u' '))
    s = W(s.data(), s.size() - 1);
  ncwstring out(s);
  ReasonText(out, result, !s.empty() && s.back() == u's');
  return out;
}

ncwstring StrellKroWin::TwoPathProblemText(int a, int b, SeqPtr<WCHAR> labelA, SeqPtr<WCHAR> labelB) {
  ncwstring out;
  if (a == b) {
    out = ncwstring(u"The provided paths");
    ReasonText(out, a, true);
  } else {
    if (a != kPathValid) {
      ncwstring subj(u"The ");
      subj.append(labelA);
      out.append(PathProblemText(subj.AsSeq(), a).AsSeq());
    }
    if (b != kPathValid) {
      ncwstring subj(a == kPathValid ? u"The " : u" while the ");
      subj.append(labelB);
      out.append(PathProblemText(subj.AsSeq(), b).AsSeq());
    }
  }
  out.push_back(u'.');
  return out;
}

uint32_t StrellKroWin::MapWinError(uint32_t errCls, uint64_t code) {
  if (errCls == 15) {
    const NTSTATUS status = static_cast<NTSTATUS>(static_cast<uint32_t>(code));
    if (static_cast<uint32_t>(status) == 0xC0000103u) return kStatus(KroStatusCode::NotADirectory);
    code = RtlNtStatusToDosError(status);
    if (code == 317) return kStatus(KroStatusCode::OpUnsuccessful);
  } else if (errCls != 2) {
    return kStatus(KroStatusCode::OpUnsuccessful);
  }
  switch (code) {
    case 2: return kStatus(KroStatusCode::NoSuchFile);
    case 3: case 15: case 123: return kStatus(KroStatusCode::NoSuchPath);
    case 5: case 1326: return kStatus(KroStatusCode::PermissionDenied);
    case 18: case 38: return kStatus(KroStatusCode::Eof);
    case 19: return kStatus(KroStatusCode::WriteProtect);
    case 21: case 1112: case 4318: return kStatus(KroStatusCode::NoMedia);
    case 32: return kStatus(KroStatusCode::LockConflict);
    case 33: return kStatus(KroStatusCode::ByteRangeLockConflict);
    case 39: case 112: return kStatus(KroStatusCode::NoSpaceOnFilesystem);
    case 50: return kStatus(KroStatusCode::OpUnsupported);
    case 80: case 183: return kStatus(KroStatusCode::FileAlreadyExists);
    case 145: return kStatus(KroStatusCode::DirNotEmpty);
    case 267: return kStatus(KroStatusCode::NotADirectory);
    case 336: return kStatus(KroStatusCode::FileIsADirectory);
    case 303: return kStatus(KroStatusCode::DeletePending);
    case 1392: case 1393: return kStatus(KroStatusCode::FileCorrupt);
    default: return kStatus(KroStatusCode::OpUnsuccessful);
  }
}

uint32_t StrellKroWin::MapError(const SystemError& e) { return MapWinError(e.GetErrCls(), e.GetCode()); }

RefPtrConst<QtKroStatus> StrellKroWin::ErrorStatus(uint32_t status, const SystemError& e) {
  const ErrCls cls = static_cast<ErrCls>(e.GetErrCls());
  uint64_t code = cls == ErrCls::WinApi ? e.GetCode() : 0;
  if (cls == ErrCls::NtStatus) code = RtlNtStatusToDosError(static_cast<NTSTATUS>(static_cast<uint32_t>(e.GetCode())));
  if (code == ERROR_FILENAME_EXCED_RANGE)
    return RefPtrConst<QtKroStatus>(KroStatusWithText(status, SeqPtr<WCHAR>(KroProviderTexts::kNameTooLong)));
  return RefPtrConst<QtKroStatus>(KroStatusFromCode(status));
}

StrellKroWin::FsObj* StrellKroWin::ExtractObject(const QtKroRequest& request, uint32_t kind) {
  KroRequestHandles handles = ExtractRequestHandles(request);
  if (handles.count != 1) {
    ncwstring text(u"StrellKroWin: Requested handle extraction for ");
    text.append(LookupKroRequestTypeName(static_cast<uint32_t>(request.m_type)));
    text.append(u" packet.");
    throw Exit(ErrCls::Strell, 0, text.AsSeq());
  }
  const QtBytes* h = handles.At(0);
  FsObj* obj = h ? FindFsObj(h->GetData()) : nullptr;
  if (obj && (kind == 0 || (kind == 1 && obj->AsFile()) || (kind == 2 && !obj->AsFile()))) return obj;
  const uint32_t status = kStatus(KroStatusCode::InvalidHandle);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, ExtractRequestPaths(request), request, status, 1);
  log->AddResult(status);
  SendLog(request, *log);
  ThrowKroStatus(status);
}

void StrellKroWin::ExtractPath(const QtKroRequest& request, ncwstring& winPath) {
  KroPathKind kind = KroPathKind::Any;
  KroRequestPaths paths = ExtractRequestPaths(request, kind);
  if (paths.count != 1) {
    ncwstring text(u"StrellKroWin: Requested path extraction for ");
    text.append(LookupKroRequestTypeName(static_cast<uint32_t>(request.m_type)));
    text.append(u" packet.");
    throw Exit(ErrCls::Strell, 0, text.AsSeq());
  }
  RefPtrConst<QtStr> path = paths.items[0];
  const int r = KroToWinPath(path, winPath, kind);
  if (r == kPathValid) return;
  if (request.m_type == KroRequestType::NativePath && r == kPathTooLong) return;
  ncwstring message = PathProblemText(u"The provided path", r);
  message.push_back(u'.');
  // A name no file here may have names no file: a request that only looks
  // it up finds nothing, as for any missing name; only one that would
  // create it is told that the name is not allowed.
  const bool refused = r == kPathBadChar && CreatesName(request);
  const uint32_t status = kStatus(refused                ? KroStatusCode::InvalidFilename
                                  : r == kPathBadChar    ? KroStatusCode::NoSuchFile
                                                         : KroStatusCode::NoSuchPath);
  KroLog log(*this, KroLogCodeOfRequest(request) + 200, 8);
  log.AddParameters();
  // A name that cannot be carried has no Windows form, and the log shows a
  // Windows path with its images turned back (another name): such a path
  // is logged as the client sent it.
  log.AddPath(r == kPathBadChar ? path->AsSeq() : WinPathForLog(winPath.AsSeq()));
  log.AddRequest(request);
  log.AddStatusCode(status);
  log.AddResultText(message.AsSeq());
  SendLog(request, log);
  if (refused) ThrowKroStatusWithText(status, message.AsSeq());
  ThrowKroStatus(status);
}

bool StrellKroWin::CreatesName(const QtKroRequest& request) { return KroRequestMakesName(request, 0); }

void StrellKroWin::ExtractPaths(const QtKroRequest& request, ncwstring& first, ncwstring& second) {
  KroPathKind kind = KroPathKind::Any;
  KroRequestPaths paths = ExtractRequestPaths(request, kind);
  const KroRequestType type = request.m_type;
  if (paths.count != 2 ||
      (type != KroRequestType::Rename && type != KroRequestType::Link && type != KroRequestType::FileCopy)) {
    ncwstring text(u"StrellKroWin: Requested paths extraction for ");
    text.append(LookupKroRequestTypeName(static_cast<uint32_t>(request.m_type)));
    text.append(u" packet.");
    throw Exit(ErrCls::Strell, 0, text.AsSeq());
  }
  if (type != KroRequestType::FileCopy) kind = KroPathKind::Any;
  RefPtrConst<QtStr> a = paths.items[0];
  RefPtrConst<QtStr> b = paths.items[1];
  const int ra = KroToWinPath(a, first, kind);
  const int rb = KroToWinPath(b, second, kind);
  if (ra == kPathValid && rb == kPathValid) return;
  // As for one path: a name no file here may have, where the request looks
  // a file up (the old path of a rename, a hard link's existing path, a
  // copy's source), names no file; only where it would be made is the
  // name refused as not allowed.
  const bool anyBad = ra == kPathBadChar || rb == kPathBadChar;
  const bool lookedUpBad = (ra == kPathBadChar && !KroRequestMakesName(request, 0)) ||
                           (rb == kPathBadChar && !KroRequestMakesName(request, 1));
  const bool badChar = !lookedUpBad && anyBad;
  // As in ExtractPath: paths with a name that cannot be carried are logged
  // as the client sent them.
  const SeqPtr<WCHAR> shownFirst = anyBad ? a->AsSeq() : WinPathForLog(first.AsSeq());
  const SeqPtr<WCHAR> shownSecond = anyBad ? b->AsSeq() : WinPathForLog(second.AsSeq());
  const uint32_t status = kStatus(lookedUpBad ? KroStatusCode::NoSuchFile
                                  : badChar   ? KroStatusCode::InvalidFilename
                                              : KroStatusCode::NoSuchPath);
  uint32_t code;
  ncwstring message;
  KroLog* log = nullptr;
  OwnPtr<KroLog> owned;
  if (type == KroRequestType::Rename) {
    code = 32200;
    message = TwoPathProblemText(ra, rb, u"old path", u"new path");
    owned = OwnPtr<KroLog>(new KroLog(*this, code, 8));
    log = owned.Get();
    log->AddParameters();
    log->AddOldPath(shownFirst);
    log->AddNewPath(shownSecond);
    log->AddRequest(request);
  } else if (type == KroRequestType::Link) {
    code = 34200;
    message = TwoPathProblemText(ra, rb, u"new link path", u"existing path");
    owned = OwnPtr<KroLog>(new KroLog(*this, code, 8));
    log = owned.Get();
    log->AddParameters();
    log->AddExistingPath(shownSecond);
    log->AddNewLinkPath(shownFirst);
    log->AddRequest(request);
  } else {
    code = 41200;
    message = TwoPathProblemText(ra, rb, u"source file path", u"destination file path");
    owned = OwnPtr<KroLog>(new KroLog(*this, code, 8));
    log = owned.Get();
    log->AddParameters();
    log->AddSourcePath(shownFirst);
    log->AddDestinationPath(shownSecond);
    log->AddRequest(request);
  }
  log->AddStatusCode(status);
  log->AddResultText(message.AsSeq());
  SendLog(request, *log);
  if (badChar) ThrowKroStatusWithText(status, message.AsSeq());
  ThrowKroStatus(status);
}

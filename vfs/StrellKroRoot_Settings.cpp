// StrellKroRoot: initialisation from the settings tree (mount table,
// providers, upload tracker, home directory) and the provider factory.
#include <exception>
#include <iterator>

#include "framework/StrellCtlST.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroOpenDir.h"
#include "base/WException.h"
#include "platform/ModuleLoader.h"
#include "vfs/KroLog.h"
#include "vfs/KroRootPath.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingWords.h"
#include "vfs/SettingsTree.h"
#include "vfs/StrellKroRoot.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/StrellKroNull.h"
#include "vfs/providers/StrellKroVirtual.h"
#include "vfs/providers/ev/StrellKroEv.h"
#include "vfs/providers/ev/StrellKroEvHelper.h"
#include "vfs/providers/plugin/StrellKroDll.h"
#include "vfs/providers/plugin/StrellKroDllHelper.h"
#include "vfs/providers/sftp/KroSftpThreadConnector.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

constexpr uint32_t kInitProgressCode = 11901;
constexpr uint32_t kHomeNotInitializedCode = 11902;
constexpr uint32_t kHomeCreatedCode = 11903;

// An error or an abort arrived while the home directory was being checked.
struct HomeCheckInterrupted {};

// The kinds by the exact (case-sensitive) value of a "Provider" node; any
// other value names a plug-in module.
struct KindInfo {
  // Null only in kPluginKind, which is not part of the table and so is never compared.
  const WCHAR* word;
  StrellKroRoot::ProviderKind kind;
  // Start of the component's name; AddMount appends the mount path, and for plug-ins the module
  // name before it.
  const WCHAR* prefix;
  // rename, file copy, data copy, check-file
  uint8_t modes[4];
};
// Each row takes its word by position from SettingWords::kProviderKinds, so the order there
// decides which kind a word selects. The assertion below compares only the number of entries and
// would not notice two swapped words.
constexpr KindInfo kKinds[] = {
    {SettingWords::kProviderKinds[0], StrellKroRoot::ProviderKind::Win, u"kroWin@", {0, 1, 1, 0}},
    {SettingWords::kProviderKinds[1], StrellKroRoot::ProviderKind::Sftp, u"kroSftp@", {2, 2, 2, 2}},
    {SettingWords::kProviderKinds[2], StrellKroRoot::ProviderKind::Ev, u"kroEv@", {0, 1, 1, 1}},
    {SettingWords::kProviderKinds[3], StrellKroRoot::ProviderKind::Null, u"kroNull@", {0, 0, 0, 0}},
    {SettingWords::kProviderKinds[4], StrellKroRoot::ProviderKind::Virtual, u"kroVirtual@", {0, 0, 0, 0}},
};
static_assert(sizeof kKinds / sizeof kKinds[0] == std::size(SettingWords::kProviderKinds));
constexpr KindInfo kPluginKind = {nullptr, StrellKroRoot::ProviderKind::Plugin, u"kroDll:", {2, 2, 2, 2}};

// The text must be a terminated, non-null string, since its length is counted here.
SeqPtr<WCHAR> Lit(const WCHAR* p) { return SeqPtr<WCHAR>(p, WideStrLen(p)); }

// A built-in kind written in another case does not match and is taken for a module name, which
// AddMount then tries to load.
const KindInfo& KindOf(SeqPtr<WCHAR> value) {
  for (const KindInfo& k : kKinds)
    if (value.Equals(Lit(k.word))) return k;
  return kPluginKind;
}

SeqPtr<WCHAR> View(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

// An absent setting and an empty one count as the same.
bool Missing(const RefPtrConst<QtStr>& s) { return !s || s->empty(); }

// A Boolean setting: absent gives the default, any present value that is
// not a false word is true.
bool BoolSetting(const QtNameValueTree& tree, const WCHAR* key, bool absent) {
  // Tests for the node, not for its value, so a node that is there without a value does not fall
  // back to the default.
  if (!SettingsTree::FindChild(tree, Lit(key))) return absent;
  return !IsFalseSettingWord(View(SettingsTree::GetValue(tree, Lit(key))));
}

bool HasWord(SeqPtr<WCHAR> list, const WCHAR* word) { return CountListedWords(list, Lit(word)) != 0; }


RefPtr<QtNameValueTree> Node(const WCHAR* name, SeqPtr<WCHAR> value,
                             RefPtr<QtVectS<QtNameValueTree>> nested = nullptr) {
  return RefPtr<QtNameValueTree>(
      new QtNameValueTree(RefPtr<QtStr>(new QtStr(Lit(name))), RefPtr<QtStr>(new QtStr(value)), std::move(nested)));
}

}  // namespace

// --- the provider factory --------------------------------------------------------------

OwnPtr<StrellKroProvider> StrellKroRoot::CreateKroProvider(const ProviderSpec& spec, ncwstring& refusal) {
  // Each provider class is wired in here as it becomes part of the build.
  switch (spec.kind) {
    case ProviderKind::Null: return OwnPtr<StrellKroProvider>(new StrellKroNull);
    case ProviderKind::Virtual: return OwnPtr<StrellKroProvider>(new StrellKroVirtual);
    case ProviderKind::Win: return OwnPtr<StrellKroProvider>(new StrellKroWin);
    case ProviderKind::Ev: return OwnPtr<StrellKroProvider>(new StrellKroEv);
    case ProviderKind::Sftp:
      return OwnPtr<StrellKroProvider>(
          new StrellKroSftp(RefPtr<StrellKroSftp::Connector>(new KroSftpThreadConnector)));
    case ProviderKind::Plugin:
      // Only plug-ins use the index, name and module of the spec; the other kinds are created
      // without them and get their settings through the init quantum when they start.
      return OwnPtr<StrellKroProvider>(new StrellKroDll(spec.handlerIdx, spec.providerName, spec.module));
    default: break;
  }
  const WCHAR* name = u"plug-in";
  switch (spec.kind) {
    case ProviderKind::Win: name = u"StrellKroWin"; break;
    case ProviderKind::Sftp: name = u"StrellKroSftp"; break;
    case ProviderKind::Ev: name = u"StrellKroEv"; break;
    case ProviderKind::Null: name = u"StrellKroNull"; break;
    case ProviderKind::Virtual: name = u"StrellKroVirtual"; break;
    case ProviderKind::Plugin: name = u"StrellKroDll"; break;
  }
  // The refusal is filled only on the path that returns no provider. AddMount and AddVirtualRoot
  // test the provider and then log this text as the reason.
  refusal = ncwstring(u"The provider '");
  refusal.append(Lit(name));
  refusal.append(u"' is not available in this build.");
  return OwnPtr<StrellKroProvider>();
}

// Both AddMount and AddVirtualRoot create their providers through this method, not by calling the
// factory directly.
OwnPtr<StrellKroProvider> StrellKroRoot::CreateProvider(const ProviderSpec& spec, ncwstring& refusal) {
  return CreateKroProvider(spec, refusal);
}

// --- the event pipe ------------------------------------------------------------------------

void StrellKroRoot::AddEvProvider(StrellKroEv& provider) {
  // The first provider of this kind creates the helper, and later ones are attached to the same
  // one. It is only held here; StartEvHelper hands it to the controller once all mounts are known.
  if (!m_evHelper) {
    // A session without an answer for this long ends, so that a hung
    // handler fails its requests instead of holding them for ever.
    uint64_t timeoutMs = StrellKroEvHelper::kDefaultTimeoutMs;
    const QtNameValueTree* tree = m_init->m_root.Get();
    if (RefPtrConst<QtStr> t = tree ? SettingsTree::GetValue(*tree, u"EvmTimeout") : nullptr) {
      uint32_t seconds = 0;
      // The setting is in seconds: "30" becomes 30000 ms. A value that does not parse leaves the
      // default, and widening before the multiplication keeps large values from overflowing 32
      // bits.
      if (StrellKroEv::ParseIndex(t->AsSeq(), seconds)) timeoutMs = uint64_t(seconds) * 1000;
    }
    m_evHelper.Reset(new StrellKroEvHelper(timeoutMs, m_init->m_outLog));
  }
  m_evHelper->AddProvider(*GetController(), provider.m_requestOut, provider.m_responseIn);
}

void StrellKroRoot::StartEvHelper(const QtNameValueTree& tree) {
  // No mount needed the helper, so the pipe settings are not even looked at.
  if (!m_evHelper) return;
  const RefPtrConst<QtStr> query = SettingsTree::GetValue(tree, u"EvmQuery");
  const RefPtrConst<QtStr> answer = SettingsTree::GetValue(tree, u"EvmAnswer");
  // Without both pipe ends the helper never runs: the providers' requests
  // find nobody to answer them and fail with NoMedia.
  if (Missing(query) || Missing(answer)) {
    m_evHelper.Reset();
    return;
  }
  // Reads a handle value written as bare hex digits: "1a4" goes through 1 and 26 to 420. Any other
  // character, including the x of a "0x" prefix, gives a null result.
  auto handleOf = [](const RefPtrConst<QtStr>& hex) {
    uint64_t v = 0;
    for (WCHAR c : hex->AsSeq()) {
      const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                      : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      // The second test comes before the multiplication: a value above the largest number divided
      // by 16 would lose its top digit. So 16 significant digits still fit and a 17th is refused.
      if (d < 0 || v > (~uint64_t(0) >> 4)) return RefPtr<QtHandle>();
      v = v * 16 + static_cast<uint64_t>(d);
    }
    return RefPtr<QtHandle>(new QtHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)), true));
  };
  StrellCtlST* ctl = GetController();
  // Taken before Release gives the helper to the controller, because the ports are still needed
  // for the two deliveries below.
  StrellKroEvHelper* helper = m_evHelper.Get();
  StrellLinks links;
  links.Add(&helper->GetErrorOutPort(), &m_inErrors[kErrHelpers]);
  links.Add(&m_outEof[1], &helper->m_eofIn);
  ctl->AddComponent(OwnPtr<StrellComponent>(m_evHelper.Release()), u"evHelper", links, ComponentRole::Dependent);
  // A handle is delivered only if its text could be read, and only after the component has been
  // added.
  if (RefPtr<QtHandle> h = handleOf(query)) ctl->Deliver(&helper->m_queryHandleIn, RefPtr<Quantum>(h.Get()));
  if (RefPtr<QtHandle> h = handleOf(answer)) ctl->Deliver(&helper->m_answerHandleIn, RefPtr<Quantum>(h.Get()));
}

// --- records ---------------------------------------------------------------------------

void StrellKroRoot::SendInitLog(const KroLog& log) { SendLog(m_init->m_outLog, false, log); }

// With a settings node the record shows that node and homePath is ignored; homePath is used only
// when settings is null, as for a relative HomePath.
void StrellKroRoot::LogInitFailure(const QtNameValueTree* settings, SeqPtr<WCHAR> homePath, SeqPtr<WCHAR> result) {
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitFailure), 6);
  log.AddParameters();
  if (settings)
    log.AddSettings(settings);
  else
    log.AddStr(u"homePath", homePath, 0);
  log.AddResultText(result);
  SendInitLog(log);
}

// --- initialisation ----------------------------------------------------------------------

bool StrellKroRoot::Initialize() {
  StrellCtlST* ctl = GetController();
  {
    // Waits for whichever comes first. Anything but the init quantum ends the start, and the extra
    // look at m_inEof lets an abort win even when the init quantum has arrived with it.
    InPort* first[] = {&m_inInit, &m_inKroEof, &m_inEof};
    RefPtr<Quantum> q = ctl->WaitQuantum(first, 3);
    QtKroInit* init = q.DynCast<QtKroInit>();
    if (!init || ctl->HasInput(&m_inEof)) return false;
    m_init = RefPtrConst<QtKroInit>(init);
  }
  // Static, so that the reference taken below stays valid. Without a settings root the start then
  // ends at the missing Provider entries, not at a null pointer.
  static const RefPtrConst<QtNameValueTree> kEmptyTree(new QtNameValueTree);
  const QtNameValueTree& tree = m_init->m_root ? m_init->m_root.GetRef() : kEmptyTree.GetRef();

  {
    KroLog log(*this, kInitProgressCode, u"Initializing module with the following settings.", 0, 2);
    log.AddParameters();
    log.AddSettings(&tree);
    SendInitLog(log);
  }

  // A missing or empty path means "/", while a relative one is refused as a configuration error.
  // The first character can be read there because emptiness has already been ruled out.
  RefPtrConst<QtStr> home = SettingsTree::GetValue(tree, u"HomePath");
  if (Missing(home)) {
    m_homePath = RefPtrConst<QtStr>(new QtStr(u"/"));
  } else if (home->AsSeq()[0] != u'/') {
    LogInitFailure(nullptr, home->AsSeq(), u"HomePath is not in absolute form.");
    return false;
  } else {
    m_homePath = SanitizePath(home->AsSeq());
  }
  m_showRelative = BoolSetting(tree, u"ShowRelative", true);
  // The default for mounts that have no DelayInit of their own, and the setting used for the
  // virtual root.
  const bool rootDelay = BoolSetting(tree, u"DelayInit", false);

  RefPtr<QtVectS<QtNameValueTree>> entries = SettingsTree::FindChildren(tree, u"Provider");
  if (!entries || entries->Size() == 0) {
    LogInitFailure(&tree, SeqPtr<WCHAR>(), u"No Provider parameters defined.");
    return false;
  }

  // One place more than there are entries, for the virtual root that may follow them.
  m_handlers.reserve(entries->Size() + 1);
  // Created before the mounts because each of them registers with it, but handed to the controller
  // only in AddUpload, when the list is complete.
  m_upload.Reset(new StrellKroUpload);
  // Providers started before the upload tracker exists are linked to these
  // stand-ins; AddUpload moves the links to the tracker.
  m_placeTransfer.reset(new TypedInPort<QtKroNotifyTransfer>);
  m_placeRename.reset(new TypedInPort<QtKroNotifyRename>);
  m_placeRemove.reset(new TypedInPort<QtKroNotifyRemove>);
  AddInPort(m_placeTransfer.get());
  AddInPort(m_placeRename.get());
  AddInPort(m_placeRemove.get());
  {
    StrellLinks links;
    // These links have to be in place before the first mount is added, since a mount without a
    // delayed start runs at once and its notifications pass through these three ports.
    links.Add(&m_outNotifyTransfer, m_placeTransfer.get());
    links.Add(&m_outNotifyRename, m_placeRename.get());
    links.Add(&m_outNotifyRemove, m_placeRemove.get());
    ctl->AddLinks(links);
  }

  bool hasRootMount = false;
  // Each successful call adds one handler and a failure ends the start, so a mount's index in
  // m_handlers equals its position among the Provider entries.
  for (uint64_t i = 0; i < entries->Size(); ++i)
    if (!AddMount(i, *entries->At(i), rootDelay, hasRootMount)) {
      // The event helper of the mounts added so far never starts now: let
      // it go, so that a provider waiting for it during its own set-up
      // (creating its root) sees the wait abandoned instead of waiting for
      // ever.
      m_evHelper.Reset();
      return false;
    }
  // Called after the last mount, so that all providers that need the helper have been attached
  // before it runs.
  StartEvHelper(tree);
  // Any mount at "/", even a Null one, counts as the root mount and keeps the virtual root from
  // being added.
  if (!hasRootMount && !AddVirtualRoot(rootDelay)) return false;

  // Root handles: the mount count in as few little-endian bytes as hold it.
  const uint64_t count = m_handlers.size();
  // Taken after the virtual root has been added, because the count must be final. It is one past
  // the last mount index, so the prefix never equals the index of a mount. With 300 mounts, 0x12C,
  // the width is 2 and the bytes are 2C 01.
  m_handleIdxWidth = KroRootPath::HandleIndexWidth(count);
  m_rootHandlePrefix.clear();
  for (uint64_t b = 0; b < m_handleIdxWidth; ++b)
    m_rootHandlePrefix.push_back(static_cast<unsigned char>((count >> (8 * b)) & 0xFF));

  AddUpload();

  // The check sends real requests to a provider, so it comes after all mounts are set up. For "/"
  // there is nothing to check.
  if (!m_homePath->AsSeq().Equals(u"/")) {
    bool createHome = BoolSetting(tree, u"CreateHome", false);
    // An error or abort during the check ends initialisation; it stays in
    // its port for the clean-up.
    try {
      CheckHomeDirectory(createHome);
    } catch (HomeCheckInterrupted&) {
      return false;
    }
  }

  // Also reached when the home directory could not be used: CheckHomeDirectory then falls back to
  // "/" and does not fail the start.
  SendInitLog(KroLog(*this, static_cast<uint32_t>(KroLogCode::InitSuccess), 0));
  return true;
}

bool StrellKroRoot::AddMount(uint64_t index, const QtNameValueTree& entry, bool rootDelay, bool& hasRootMount) {
  // Builds one Handler from a Provider entry. The order matters near the end: the provider is
  // created, tied to its helpers and recorded in the junctions, then perhaps started, and only
  // then is the handler put into the table.
  RefPtrConst<QtStr> providerName = entry.m_value;
  if (Missing(providerName)) {
    LogInitFailure(&entry, SeqPtr<WCHAR>(), u"ProviderName parameter is missing.");
    return false;
  }
  RefPtrConst<QtStr> mountPath = SettingsTree::GetValue(entry, u"MountPath");
  if (Missing(mountPath)) {
    LogInitFailure(&entry, SeqPtr<WCHAR>(), u"MountPath parameter is missing.");
    return false;
  }
  const SeqPtr<WCHAR> mountMode = View(SettingsTree::GetValue(entry, u"MountMode"));
  const RefPtrConst<QtStr> rootPath = SettingsTree::GetValue(entry, u"RootPath");
  const SeqPtr<WCHAR> showEmptyDir = View(SettingsTree::GetValue(entry, u"ShowEmptyDir"));
  // The mount's own setting wins over the one at the top of the tree.
  const bool delay = BoolSetting(entry, u"DelayInit", rootDelay);

  RefPtr<QtStr> sanitized = SanitizePath(mountPath->AsSeq());
  // The provider gets its settings from this copy, so it works with the same cleaned mount path as
  // the root's table.
  RefPtr<QtNameValueTree> copy = SettingsTree::CopyWithValue(entry, u"MountPath", sanitized);
  if (sanitized->AsSeq().Equals(u"/")) hasRootMount = true;

  std::unique_ptr<Handler> h(new Handler);
  h->m_mountPath = sanitized;
  h->m_forceShareMode = View(SettingsTree::GetValue(entry, u"FileShareBeh")).Equals(u"Force", SeqCmpAsciiNoCase);
  h->m_uploadShareMode = KroPluginModules::ParseShareMode(entry, u"FileShareUl");
  h->m_downloadShareMode = KroPluginModules::ParseShareMode(entry, u"FileShareDl");
  // The position of a word in kMountMode is its bit: the word at position 3 sets the value 8.
  // Reordering that list would change the meaning of every mask.
  for (uint32_t b = 0; b < SettingWords::kMountModeBits; ++b)
    if (HasWord(mountMode, SettingWords::kMountMode[b])) h->m_mountMode |= 1u << b;
  // The widest permission is tested first and wins when several words are listed: MoveExist gives
  // 3 even if a narrower word is there too.
  if (HasWord(mountMode, SettingWords::kMoveExist))
    h->m_moveMode = 3;
  else if (HasWord(mountMode, SettingWords::kMoveExistWithinProvider))
    h->m_moveMode = 2;
  else if (HasWord(mountMode, SettingWords::kMoveExistWithinDirectory))
    h->m_moveMode = 1;
  if (showEmptyDir.Equals(u"IfNoAccess", SeqCmpAsciiNoCase)) h->m_mountMode |= MountMode::ShowEmptyDirIfNoAccess;
  h->m_dirWhitelist = SettingsTree::GetValue(entry, u"DirWhitelist");
  h->m_dirBlacklist = SettingsTree::GetValue(entry, u"DirBlacklist");
  h->m_fileWhitelist = SettingsTree::GetValue(entry, u"FileWhitelist");
  h->m_fileBlacklist = SettingsTree::GetValue(entry, u"FileBlacklist");

  const KindInfo& kind = KindOf(providerName->AsSeq());
  h->m_kind = kind.kind;
  // The four numbers are read in the order of the table's columns: rename, file copy, data copy,
  // check-file.
  h->m_renameMode = static_cast<EmulationMode>(kind.modes[0]);
  h->m_fileCopyMode = static_cast<EmulationMode>(kind.modes[1]);
  h->m_dataCopyMode = static_cast<EmulationMode>(kind.modes[2]);
  h->m_checkFileMode = static_cast<EmulationMode>(kind.modes[3]);
  // A Win mount at "/data" becomes "kroWin@/data"; a plug-in "abc" at the same place becomes
  // "kroDll:abc@/data".
  h->m_providerName = ncwstring(Lit(kind.prefix));
  if (kind.kind == ProviderKind::Plugin) {
    h->m_providerName.append(providerName->AsSeq());
    h->m_providerName.append(u"@");
  }
  h->m_providerName.append(sanitized->AsSeq());
  // Added on top of whatever MountMode says, so a Null mount has all permissions even with an
  // empty setting.
  if (kind.kind == ProviderKind::Null) h->m_mountMode |= MountMode::AllPermissions;

  // Both stay null for the built-in kinds; only a plug-in module can supply its own path
  // functions.
  StrellKroUpload::CompareFn compare = nullptr;
  StrellKroUpload::PrepareFn prepare = nullptr;
  RefPtrConst<QtStr> uploadModule;
  HMODULE pluginModule = nullptr;
  if (kind.kind == ProviderKind::Plugin) {
    HMODULE module = nullptr;
    try {
      // Done before the provider is created, because its constructor needs the loaded module. A
      // failure is logged with the details of the system error and ends the whole start.
      module = LoadPluginModule(*h, copy);
    } catch (WinApiError& e) {
      KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitFailure), 12);
      log.AddParameters();
      log.AddSettings(&entry);
      log.AddResultError(e);
      SendInitLog(log);
      return false;
    }
    uploadModule = copy->m_value;
    // GetProcAddress returns null for a function the module does not export, and the upload
    // tracker is then given null just as for a built-in kind. The cast trusts the export to have
    // the matching signature.
    compare = reinterpret_cast<StrellKroUpload::CompareFn>(GetProcAddress(module, "CompareKroNativePaths"));
    prepare = reinterpret_cast<StrellKroUpload::PrepareFn>(GetProcAddress(module, "PrepareKroNativePath"));
    pluginModule = module;
  }

  ncwstring refusal;
  ProviderSpec spec{kind.kind, static_cast<uint32_t>(index), copy->m_value, pluginModule};
  h->m_pendingProvider = CreateProvider(spec, refusal);
  if (!h->m_pendingProvider) {
    LogInitFailure(&entry, SeqPtr<WCHAR>(), refusal.AsSeq());
    return false;
  }
  // Plug-in mounts answer from their modules' threads through one helper.
  if (kind.kind == ProviderKind::Plugin) {
    try {
      StrellKroDllHelper::AddToRoot(*this);
    } catch (WException& e) {
      LogInitFailure(&entry, SeqPtr<WCHAR>(), e.GetDescription());
      return false;
    }
  }

  // Asks the object itself, not the configured kind, because the ports attached to the helper
  // belong to this class. It has to happen before StartProvider gives the provider away.
  if (StrellKroEv* ev = dynamic_cast<StrellKroEv*>(h->m_pendingProvider.Get())) AddEvProvider(*ev);
  // This call and the next line both take m_handlers.size() as the index of the new mount, which
  // is right only while the handler has not yet been pushed.
  AddJunctionEntry(*h);
  h->m_initQuantum = RefPtr<QtKroInit>(new QtKroInit(static_cast<uint32_t>(m_handlers.size()), copy, m_init->m_outLog));
  // Read while the handler still owns the provider; after StartProvider it is no longer held here.
  h->m_moduleName = h->m_pendingProvider->GetModuleName();
  // With a delay the provider stays pending until ForwardRequest or the home directory check needs
  // it.
  if (!delay) StartProvider(*h);
  // Registered just before the handler enters the table, so both lists keep the same order.
  m_upload->AddHandler(static_cast<KroProvider>(h->m_kind), h->m_mountPath, rootPath, uploadModule, compare, prepare);
  m_handlers.push_back(std::move(h));
  return true;
}

// Records the mount under its parent directory, so that the parent can show it. The mount at "/"
// has no parent and is left out.
void StrellKroRoot::AddJunctionEntry(const Handler& h) {
  const SeqPtr<WCHAR> path = h.m_mountPath->AsSeq();
  if (path.Equals(u"/")) return;
  // Finds the last slash, which splits "/a/b" into "/a" and "b". For "/a" it is at 0 and the
  // parent would come out empty, so "/" is put in its place. The path is expected to start with a
  // slash.
  uint64_t slash = 0;
  for (uint64_t i = 0; i < path.size(); ++i)
    if (path[i] == u'/') slash = i;
  const SeqPtr<WCHAR> parent = slash == 0 ? SeqPtr<WCHAR>(u"/") : SeqPtr<WCHAR>(path.data(), slash);
  const SeqPtr<WCHAR> name(path.data() + slash + 1, path.size() - slash - 1);

  // Several mounts can share a parent: "/a/b" and "/a/c" end up in the one junction "/a".
  auto it = m_junctions.find(KeyOf(parent));
  Junction* j;
  if (it == m_junctions.end()) {
    RefPtr<Junction> made(new Junction);
    made->m_path = RefPtrConst<QtStr>(new QtStr(parent));
    m_junctions.emplace(KeyOf(parent), RefPtrConst<Junction>(made.Get()));
    // Stays valid after made goes out of scope, because the map holds a reference of its own.
    j = made.Get();
  } else {
    // The map hands out constant references, but entries still have to be added while the mounts
    // are being set up.
    j = const_cast<Junction*>(it->second.Get());
  }
  RefPtrConst<QtKroName> entry(new QtKroName(RefPtrConst<QtStr>(new QtStr(name)), KroDirAttrs()));
  // Null mounts go into a list of their own and get no handler index. For the others, the two
  // lists below grow together, so the same position in both belongs to one mount.
  if (h.m_kind == ProviderKind::Null) {
    j->m_hidden.push_back(entry);
  } else {
    j->m_entries.push_back(entry);
    // The mount is added to the table right after its entry.
    j->m_entryHandlers.push_back(m_handlers.size());
  }
}

bool StrellKroRoot::AddVirtualRoot(bool rootDelay) {
  RefPtr<QtVectS<QtNameValueTree>> children(new QtVectS<QtNameValueTree>);
  // Builds the settings that a configured virtual mount would have: the mount path first, then a
  // Directory child for each mount that is not a Null mount.
  children->Add(RefPtrConst<QtNameValueTree>(Node(u"MountPath", u"/")));
  for (const std::unique_ptr<Handler>& h : m_handlers)
    if (h->m_kind != ProviderKind::Null)
      children->Add(RefPtrConst<QtNameValueTree>(Node(u"Directory", h->m_mountPath->AsSeq())));
  if (children->Size() == 1) return true;  // only Null mounts: no virtual root
  RefPtr<QtNameValueTree> entry = Node(u"Provider", u"StrellKroVirtual", children);

  std::unique_ptr<Handler> h(new Handler);
  h->m_mountPath = RefPtrConst<QtStr>(new QtStr(u"/"));
  h->m_kind = ProviderKind::Virtual;
  h->m_mountMode = MountMode::AllPermissions;
  h->m_providerName = ncwstring(u"kroVirtual@/");
  ncwstring refusal;
  // The new mount goes to the end of the table, so its index is the present size.
  ProviderSpec spec{ProviderKind::Virtual, static_cast<uint32_t>(m_handlers.size()), entry->m_value};
  h->m_pendingProvider = CreateProvider(spec, refusal);
  if (!h->m_pendingProvider) {
    LogInitFailure(entry.Get(), SeqPtr<WCHAR>(), refusal.AsSeq());
    return false;
  }
  h->m_initQuantum = RefPtr<QtKroInit>(new QtKroInit(static_cast<uint32_t>(m_handlers.size()), entry, m_init->m_outLog));
  h->m_moduleName = h->m_pendingProvider->GetModuleName();
  // The virtual root has no entry of its own, so only the top-level DelayInit applies to it.
  if (!rootDelay) StartProvider(*h);
  m_upload->AddHandler(KroProvider::StrellKroVirtualProvider, h->m_mountPath, nullptr, nullptr, nullptr, nullptr);
  m_handlers.push_back(std::move(h));
  return true;
}

void StrellKroRoot::AddUpload() {
  StrellCtlST* ctl = GetController();
  // Kept because Release below gives the tracker to the controller while its ports are still to be
  // linked.
  StrellKroUpload* upload = m_upload.Get();
  StrellLinks links;
  links.Add(&upload->GetErrorOutPort(), &m_inErrors[kErrUpload]);
  ctl->AddComponent(OwnPtr<StrellComponent>(m_upload.Release()), u"kroUpload", links, ComponentRole::Dependent);
  m_uploadAdded = true;
  ctl->LinkOutPort(&upload->m_outUpload, &m_outUpload);
  InPort* transfer = &upload->m_inNotifyTransfer;
  InPort* rename = &upload->m_inNotifyRename;
  InPort* remove = &upload->m_inNotifyRemove;
  ctl->ReplaceInPort(m_placeTransfer.get(), &transfer, 1);
  ctl->ReplaceInPort(m_placeRename.get(), &rename, 1);
  ctl->ReplaceInPort(m_placeRemove.get(), &remove, 1);
  m_placeTransfer.reset();
  m_placeRename.reset();
  m_placeRemove.reset();
}

// --- the home directory ------------------------------------------------------------------

bool StrellKroRoot::HomeRequest(uint64_t handlerIdx, KroRequestType type, RefPtrConst<QuantumS> content,
                                RefPtr<QtKroResponse>& response) {
  // Sends one request and waits for its answer without the request loop, which is not running yet.
  // The provider must have been started, because the request goes directly to its port and not
  // through ForwardRequest.
  StrellCtlST* ctl = GetController();
  TypedInPort<QtKroResponse> reply;
  AddInPort(&reply);
  RefPtr<QtOutPort<QtKroResponse>> replyPort(new QtOutPort<QtKroResponse>);
  StrellLinks links;
  links.Add(replyPort.Get(), &reply);
  ctl->AddLinks(links);
  RefPtr<QtKroRequest> r(new QtKroRequest(0, type, std::move(content), replyPort, m_init->m_outLog, true));
  Handler& h = HandlerAt(handlerIdx);
  PutQuantum(h.m_outPort, MakeRequestBatch(RefPtrConst<QtKroRequest>(r.Get())));
  r.Reset();
  // The reply port has to stay first: the test below takes any other index as an interruption, and
  // the later read covers only the first port.
  InPort* ports[] = {&reply, &m_inEof, &m_inErrors[kErrEmulators], &m_inErrors[kErrProviders],
                     &m_inErrors[kErrHelpers]};
  for (;;) {
    uint64_t index = 0;
    // Only peeks, so that an error or abort stays in its port for the clean-up. The reply is taken
    // out separately, and a quantum that is not a response is dropped and the wait repeated.
    RefPtr<Quantum> q = ctl->WaitPeekQuantum(ports, 5, &index);
    if (index != 0) return false;  // left for the clean-up
    response = RefPtr<QtKroResponse>(ctl->GetQuantum(ports, 1).DynCast<QtKroResponse>());
    if (response) return true;
  }
}

void StrellKroRoot::CheckHomeDirectory(bool createHome) {
  auto request = [&](uint64_t idx, KroRequestType type, QuantumS* content) {
    RefPtr<QtKroResponse> response;
    // Throwing leaves the nested helpers below in one step, so none of them has to tell an
    // interruption from a refusal. Initialize catches it.
    if (!HomeRequest(idx, type, RefPtrConst<QuantumS>(content), response)) throw HomeCheckInterrupted();
    return response;
  };
  // Null means that the answer was not a handle. A handle response without usable bytes gives an
  // empty object instead, so that callers can take null alone as failure.
  auto handleOf = [](const RefPtr<QtKroResponse>& r) -> RefPtrConst<QtBytes> {
    if (r->m_type != KroResponseType::Handle) return nullptr;
    const QtKroHandle* h = r->m_content.DynCast<QtKroHandle>();
    return h && h->m_handle ? h->m_handle : RefPtrConst<QtBytes>(new QtBytes);
  };
  auto isOk = [](const RefPtr<QtKroResponse>& r) {
    // Both the response type and its content must say success; any other answer counts as a
    // failure.
    const QtKroStatus* s = r->m_content.DynCast<QtKroStatus>();
    return r->m_type == KroResponseType::Status && s && s->m_statusCode == KroStatusCode::Ok;
  };
  // The directory opens: close it again, whatever the close answers.
  auto opens = [&](uint64_t idx, const RefPtrConst<QtStr>& path) {
    RefPtrConst<QtBytes> handle = handleOf(request(idx, KroRequestType::OpenDir, new QtKroOpenDir(path)));
    if (!handle) return false;
    request(idx, KroRequestType::Close, new QtKroClose(handle));
    return true;
  };
  auto mkdir = [&](uint64_t idx, SeqPtr<WCHAR> path) {
    RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
    attrs->m_type = KroType::Directory;
    return isOk(request(idx, KroRequestType::MkDir,
                        new QtKroMkDir(RefPtrConst<QtStr>(new QtStr(path)), RefPtrConst<QtKroAttrs>(attrs.Get()))));
  };

  // Stays null as long as the home directory is usable; a text here leads to the fallback at the
  // end.
  const WCHAR* reason = nullptr;
  bool created = false;
  RoutedPath routed = ResolvePath(m_homePath->AsSeq());
  if (!routed.Found()) {
    reason = u"Unable to find a handler for home directory.";
  } else if (!routed.m_providerPath || routed.m_providerPath->empty() || routed.m_providerPath->AsSeq()[0] != u'/') {
    reason = u"Home directory is invalid.";
  } else {
    const uint64_t idx = routed.m_handlerIdx;
    const RefPtrConst<QtStr>& rel = routed.m_providerPath;
    // The mount may have a delayed start, and HomeRequest needs its port to be linked.
    StartProvider(HandlerAt(idx));
    // An existing directory is accepted first, so nothing is created when it can already be
    // opened, whatever CreateHome says.
    if (opens(idx, rel)) {
      // valid as it is
    } else if (!createHome) {
      reason = u"Failed to open home directory.";
    } else if (mkdir(idx, rel->AsSeq())) {
      created = true;
    } else {
      const SeqPtr<WCHAR> p = rel->AsSeq();
      bool any = false;
      // Creates the parents from the top down: for "/a/b/c" first "/a", then "/a/b". It starts at
      // 1 to skip the leading slash. Failures are passed over, because a parent that already
      // exists can refuse the request too.
      for (uint64_t i = 1; i < p.size(); ++i)
        if (p[i] == u'/' && mkdir(idx, SeqPtr<WCHAR>(p.data(), i))) any = true;
      if (mkdir(idx, p)) {
        created = true;
      } else if (!opens(idx, rel)) {
        // The directory could be neither created nor opened. If it does open although its own
        // creation was refused, it is usable, and it is reported as created only if one of the
        // steps above made something.
        reason = u"Failed to create home directory.";
      } else {
        created = any;
      }
    }
  }

  if (created && !reason) {
    KroLog log(*this, kHomeCreatedCode, u"Home directory created.", 0, 2);
    log.AddParameters();
    log.AddStr(u"homePath", m_homePath->AsSeq(), 0);
    SendInitLog(log);
  }
  // A home directory that cannot be used does not stop the program; it is logged and replaced.
  if (reason) {
    KroLog log(*this, kHomeNotInitializedCode, u"Home directory could not be initialized.", 0, 6);
    log.AddParameters();
    log.AddStr(u"homePath", m_homePath->AsSeq(), 0);
    log.AddResultText(Lit(reason));
    log.AddHelp(u"Home directory '/' will be used instead.", 0);
    SendInitLog(log);
    // Replaced only after the record has been sent, since the record has to name the path that
    // failed.
    m_homePath = RefPtrConst<QtStr>(new QtStr(u"/"));
  }
}

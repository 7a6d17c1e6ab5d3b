// StrellKroRoot ("kroRoot"): the root of the virtual file system.
//
// The front end sends it one QtKroInit with the whole settings tree and then
// batches of requests. The root builds the mount table (one Handler per
// "Provider" entry, plus an automatic virtual root when no mount sits at
// "/"), creates one provider component per mount and the helpers, and then
// routes every request: it resolves the request's path (or splits its root
// handle) to a mount, checks the mount's permissions and name lists,
// rewrites the request for that mount's provider and queues it in a
// per-provider batch. Requests it must see again (opens, closes, listings,
// anything whose answer changes its tables) carry reply ports that lead to
// a wait record of the root; everything else is answered by the provider
// straight to the front end.
//
// Root handles: the serving mount's index in m_handleIdxWidth bytes, least
// significant first, followed by the provider's own handle bytes. Handles
// the root serves itself (empty virtual directories) carry the number of
// mounts as their index.
//
// The run has three phases: Initialize (settings, mount table, providers,
// home directory), ProcessRequests (the request loop) and Cleanup (ordered
// shutdown). The root is a filter; it and its tables live on its own fiber
// and need no lock.
//
// The class is split over several files by topic: StrellKroRoot.cpp
// (construction, run order, clean-up), StrellKroRoot_Settings.cpp
// (initialisation and the provider factory), StrellKroRoot_Routing.cpp
// (request loop, dispatch, forwarding), StrellKroRoot_Handles.cpp (open
// and the file-handle requests), StrellKroRoot_Relay.cpp (responses and
// root handles); the path functions and the listing, create/remove,
// attribute and path-query handlers live in the files named in the marked
// block below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/OwnPtr.h"
#include "framework/QtVect.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtNameValueTree.h"
#include "fsproto/QtKroEof.h"
#include "fsproto/QtKroInit.h"
#include "fsproto/QtKroNotifyRemove.h"
#include "fsproto/QtKroNotifyRename.h"
#include "fsproto/QtKroNotifyTransfer.h"
#include "fsproto/QtKroUpload.h"
#include "vfs/KroHandles.h"
#include "vfs/KroPluginModule.h"
#include "vfs/StrellKro.h"
#include "vfs/StrellKroProvider.h"
#include "vfs/StrellKroUpload.h"

class KroLog;
class QtKroRename;
class QtKroLink;
class QtKroFileCopy;

class StrellKroRoot : public StrellKro, public KroHandles {
 public:
  // What serves a mount; the values are those of the upload tracker's
  // KroProvider.
  enum class ProviderKind : uint8_t { Plugin = 0, Win = 1, Sftp = 2, Ev = 3, Null = 4, Virtual = 5 };

  // Per mount and operation (rename, file copy, data copy, check-file):
  // forward to the provider, emulate at the root, or forward and emulate
  // when the provider answers OpUnsupported.
  enum class EmulationMode : uint8_t { Never = 0, Always = 1, IfUnsupported = 2 };

  // Mount permissions (m_mountMode).
  struct MountMode {
    static constexpr uint32_t List = 0x1, ReadExist = 0x2, WriteExist = 0x4, DeleteExist = 0x8,
                              ReadWriteDeleteNew = 0x10, CreateDir = 0x20, CreateLink = 0x40, AllPermissions = 0x7f,
                              AllExisting = 0xE, ShowEmptyDirMask = 0x180, ShowEmptyDirIfNoAccess = 0x80;
  };

  // What a forwarded request's answer asks of the response relay. A forward
  // with no flag at all creates no wait record.
  struct ForwardFlag {
    static constexpr uint32_t RespToRoot = 0x1, LogsToRoot = 0x2, Internal = 0x4, WrapHandle = 0x10,
                              PrefixMountPath = 0x20, TrackFileHandle = 0x100, TrackDirHandle = 0x200,
                              CloseHandle = 0x400, ReadDirHandle = 0x800, EmptyDirIfDenied = 0x1000,
                              ProbeEmptyDir = 0x2000, UseStoredResponse = 0x4000, DenyOpenIfMissing = 0x40000,
                              DenyOpenIfExists = 0x80000, EmulateIfUnsupported = 0x100000,
                              FailIfUnsupported = 0x200000, DenyIfExists = 0x400000, DenyCopyIfExists = 0x800000,
                              RegisterNewFile = 0x1000000, HoldsNewFiles = 0x2000000, DenyIfTypeMismatch = 0x4000000,
                              MountRootAttrs = 0x8000000;
  };

  // Indexes of m_inErrors: who reports on which error in-port.
  enum ErrorPort : uint32_t { kErrEmulators = 0, kErrProviders = 1, kErrHelpers = 2, kErrUpload = 3, kErrPortCount = 4 };

  // A handler index that names no mount.
  static constexpr uint64_t kNoHandler = ~uint64_t(0);

  // One mount of the mount table; its index is its position.
  struct Handler {
    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    RefPtrConst<QtStr> m_moduleName;
    RefPtrConst<QtStr> m_mountPath;  // sanitised
    ProviderKind m_kind = ProviderKind::Plugin;
    uint32_t m_mountMode = 0;  // MountMode bits and the ShowEmptyDir field
    uint8_t m_moveMode = 0;    // MoveExist 3, MoveExistWithinProvider 2, MoveExistWithinDirectory 1
    EmulationMode m_renameMode = EmulationMode::IfUnsupported;
    EmulationMode m_fileCopyMode = EmulationMode::IfUnsupported;
    EmulationMode m_dataCopyMode = EmulationMode::IfUnsupported;
    EmulationMode m_checkFileMode = EmulationMode::IfUnsupported;
    bool m_forceShareMode = false;     // FileShareBeh "Force"
    uint8_t m_uploadShareMode = 0;     // FileShareUl: Read 1, Write 2, Delete 4
    uint8_t m_downloadShareMode = 0;   // FileShareDl
    RefPtrConst<QtStr> m_dirWhitelist;
    RefPtrConst<QtStr> m_dirBlacklist;
    RefPtrConst<QtStr> m_fileWhitelist;
    RefPtrConst<QtStr> m_fileBlacklist;
    // Linked to the provider's request in-port when the provider starts.
    TypedOutPort<QtVect<QtKroRequest>> m_outPort;
    // The request loop's pass in which m_outPort was last listed.
    uint8_t m_passMark = 0;
    // Set while the provider has not been started; the controller owns it
    // afterwards.
    OwnPtr<StrellKroProvider> m_pendingProvider;
    // The provider's view of which file a path names (null when it has
    // none): binds the new-file table's entries to their files.
    RefPtr<KroFileIdentity> m_fileIdentity;
    ncwstring m_providerName;
    RefPtr<QtKroInit> m_initQuantum;

    bool IsPending() const { return m_pendingProvider.Get() != nullptr; }
    // Depth of mountPath below directory dir; 0 when it does not lie below.
    static uint32_t MatchScore(SeqPtr<WCHAR> dir, SeqPtr<WCHAR> mountPath);
  };

  // A client path resolved against the mount table.
  struct RoutedPath {
    RefPtrConst<QtStr> m_fullPath;      // sanitised; the mount prefix in the mount table's spelling
    RefPtrConst<QtStr> m_providerPath;  // inside the mount, starts with "/"; null when no mount serves it
    uint64_t m_handlerIdx = kNoHandler;
    // The client's path ended in "/" or "/.": only a folder may answer it.
    bool m_folderOnly = false;

    bool Found() const { return m_handlerIdx != kNoHandler; }
    // The path the provider is given: the path inside the mount, with a
    // trailing "/" when only a folder may answer (the mount's root is one).
    RefPtrConst<QtStr> ProviderPath() const;
  };

  // A root handle split into its mount and the provider's handle.
  struct DecodedHandle {
    RefPtrConst<QtBytes> m_providerHandle;  // null when the handle names no mount
    uint64_t m_handlerIdx = kNoHandler;     // kNoHandler when shorter than the index width
  };

  // The virtual directory that holds mount points, with the entries the
  // root merges into its listings.
  struct Junction : public RefCountable {
    RefPtrConst<QtStr> m_path;
    std::vector<RefPtrConst<QtKroName>> m_entries;  // mounts that are not Null
    std::vector<RefPtrConst<QtKroName>> m_hidden;   // Null mounts: removed from listings
    std::vector<uint64_t> m_entryHandlers;          // the mount of each of m_entries
  };

  class FileHandle;
  class DirHandle;

  // An open provider handle the root knows of, keyed by its root handle.
  class Handle : public RefCountable {
   public:
    virtual ~Handle() = default;
    virtual DirHandle* AsDirHandle() { return nullptr; }
    virtual FileHandle* AsFileHandle() { return nullptr; }

    RefPtrConst<QtBytes> m_handle;  // the full root handle
  };

  class FileHandle : public Handle {
   public:
    FileHandle* AsFileHandle() override { return this; }

    bool m_textMode = false;
    bool m_appendMode = false;
  };

  class DirHandle : public Handle {
   public:
    DirHandle* AsDirHandle() override { return this; }

    bool m_dotsPending = false;
    bool m_atRoot = false;
    bool m_blocked = false;
    bool m_mountRoot = false;  // the root of its mount: FSetStat is refused
    RefPtrConst<Junction> m_junction;
    std::vector<bool> m_listed;
  };

  // An empty directory the root serves on a handle of its own.
  struct EmptyDirectory : public RefCountable {
    RefPtrConst<QtBytes> m_handle;  // the root's own handle number, without the prefix
    RefPtrConst<QtStr> m_path;
    RefPtr<QtOutPort<QtKroLog>> m_logReplyPort;
    bool m_internal = false;
    bool m_dotsPending = false;
    bool m_atRoot = false;
  };

  // An entry of the new-file table: a file or directory created through
  // the root, usable on a ReadWriteDeleteNew mount while it lives.
  struct NewFile : public RefCountable {
    RefPtrConst<QtStr> m_path;
    uint64_t m_useCount = 0;
    uint64_t m_expiry = 0;  // tick count in milliseconds
    // The file created, where the provider can tell: the entry holds for
    // that file only, not for another that comes under the name.
    bool m_idKnown = false;
    KroFileIdentity::Id m_id;
  };

  struct NewFileHandle : public RefCountable {
    RefPtrConst<QtBytes> m_handle;
    RefPtr<NewFile> m_newFile;
  };

  // An emulator that the relay starts when a provider answers OpUnsupported.
  struct Emulator : public RefCountable {
    uint64_t m_handlerIdx = kNoHandler;
    RefPtrConst<QuantumS> m_content;
  };

  // What a handler hands to the response relay for one forward.
  struct ProcessParam : public RefCountable {
    bool m_dirBlocked = false;
    bool m_textMode = false;
    bool m_appendMode = false;
    RefPtrConst<QtStr> m_path;
    RefPtrConst<Junction> m_junction;
    RefPtr<Handle> m_openHandle;
    RefPtr<QtKroResponse> m_storedResponse;
    RefPtrConst<QtStr> m_deniedText;
    RefPtr<Emulator> m_emulator;
    RefPtrConst<QtKroStatus> m_unsupportedStatus;
    RefPtr<QtKroLog> m_unsupportedLog;
    RefPtr<QtKroLog> m_existsLog;
    RefPtr<QtKroLog> m_copyExistsLog;
    RefPtr<QtKroLog> m_mismatchLog;
    RefPtr<NewFile> m_newFileRefs[2];
    // A listing held back while the roots of the local mounts it shows are
    // asked for their attributes: the entries, whether it ends the listing,
    // and for each mount point still to ask its place in m_names and mount.
    std::vector<RefPtrConst<QtKroName>> m_names;
    bool m_endOfList = false;
    std::vector<std::pair<size_t, uint64_t>> m_mountRoots;
    size_t m_nextMountRoot = 0;
    RefPtrConst<QtStr> m_newFullPath;
  };

  // A forwarded request whose response (and perhaps logs) come back to the
  // root. Its in-ports are registered with the root while it lives.
  struct WaitResponse {
    WaitResponse() = default;
    WaitResponse(const WaitResponse&) = delete;
    WaitResponse& operator=(const WaitResponse&) = delete;

    RefPtrConst<QtKroRequest> m_request;  // as the front end sent it
    uint64_t m_handlerIdx = kNoHandler;
    uint32_t m_flags = 0;
    RefPtr<ProcessParam> m_param;
    std::vector<RefPtr<QtKroLog>> m_logs;  // held until the response is processed
    TypedInPort<QtKroLog> m_logPort;
    TypedInPort<QtKroResponse> m_responsePort;
  };

  struct ForwardRequestBatch {
    uint64_t m_handlerIdx = kNoHandler;
    RefPtr<QtVect<QtKroRequest>> m_requests;
  };

  // Keys: handle bytes compare bytewise; new-file and junction paths
  // compare exactly, letter case included, as paths here do.
  using ByteKey = std::basic_string<unsigned char>;
  static ByteKey KeyOf(SeqPtr<unsigned char> bytes) { return ByteKey(bytes.data(), bytes.size()); }
  static std::u16string KeyOf(SeqPtr<WCHAR> text) { return std::u16string(text.data(), text.size()); }

  StrellKroRoot();
  ~StrellKroRoot() override;

  RefPtrConst<QtStr> GetModuleName() const override;
  RefPtrConst<QtStr> GetMountPath() const override { return nullptr; }
  RefPtrConst<QtStr> GetRootPath() const override { return nullptr; }

  void Run() override;

  // --- ports (registered in this order) ------------------------------------
  AutoInPort<QtKroInit> m_inInit;
  AutoInPort<QtVect<QtKroRequest>> m_inRequests;
  AutoInPort<QtKroEof> m_inKroEof;
  AutoInPort<QtEof> m_inEof;  // abort from the front end
  AutoOutPort<QtKroUpload> m_outUpload;
  AutoInPort<QtError> m_inErrors[kErrPortCount];
  AutoOutPort<QtKroNotifyTransfer> m_outNotifyTransfer;
  AutoOutPort<QtKroNotifyRename> m_outNotifyRename;
  AutoOutPort<QtKroNotifyRemove> m_outNotifyRemove;
  AutoOutPort<QtKroEof> m_outKroEof;  // end of requests, to every started provider
  AutoOutPort<QtEof> m_outEof[2];     // [0] abort, to every started provider; [1] ends the helpers

  // --- the single provider factory ---------------------------------------------
  // Every kind of provider is created here, under its component name. A kind
  // whose class this build does not hold yields null and a reason, which
  // initialisation logs as the failure of that mount.
  struct ProviderSpec {
    ProviderKind kind;
    uint32_t handlerIdx;
    RefPtrConst<QtStr> providerName;  // the "Provider" node's value (the module name for a plug-in)
    HMODULE module = nullptr;         // the loaded plug-in module
  };
  static OwnPtr<StrellKroProvider> CreateKroProvider(const ProviderSpec& spec, ncwstring& refusal);

  // --- read access for tests and the front end ---------------------------------
  const std::vector<std::unique_ptr<Handler>>& Handlers() const { return m_handlers; }
  uint64_t HandleIndexWidth() const { return m_handleIdxWidth; }
  const RefPtrConst<QtStr>& HomePath() const { return m_homePath; }

  // --- pure path and handle helpers -----------------------------------------------
  static bool IsAbsolutePath(SeqPtr<WCHAR> path);
  static RefPtr<QtStr> JoinPath(SeqPtr<WCHAR> dir, SeqPtr<WCHAR> name);

 protected:
  // Creates the provider of a mount; the default is CreateKroProvider. A
  // test substitutes its own providers here.
  virtual OwnPtr<StrellKroProvider> CreateProvider(const ProviderSpec& spec, ncwstring& refusal);

  // Milliseconds of the system tick count; the new-file table's clock.
  virtual uint64_t TickCountMs() const;

  // --- run phases ----------------------------------------------------------------
  bool Initialize();
  void ProcessRequests();
  void Cleanup();

  // --- initialisation steps ----------------------------------------------------------
  bool AddMount(uint64_t index, const QtNameValueTree& entry, bool rootDelay, bool& hasRootMount);
  bool AddVirtualRoot(bool rootDelay);
  void AddJunctionEntry(const Handler& h);
  void AddUpload();
  // The event pipe: the one helper, created at the first event-handler
  // mount, and started when the settings name both pipe ends.
  void AddEvProvider(class StrellKroEv& provider);
  void StartEvHelper(const QtNameValueTree& tree);
  void CheckHomeDirectory(bool createHome);
  // One request of the home check; false when an error or abort arrived.
  bool HomeRequest(uint64_t handlerIdx, KroRequestType type, RefPtrConst<QuantumS> content,
                   RefPtr<QtKroResponse>& response);
  void LogInitFailure(const QtNameValueTree* settings, SeqPtr<WCHAR> homePath, SeqPtr<WCHAR> result);
  void SendInitLog(const KroLog& log);

  // --- routing -----------------------------------------------------------------------
  void HandleRequest(const RefPtrConst<QtKroRequest>& request);
  void HandleUnsupported(const RefPtrConst<QtKroRequest>& request);
  void ForwardRequest(uint64_t handlerIdx, const RefPtrConst<QtKroRequest>& request,
                      RefPtrConst<QuantumS> newContent, uint32_t flags, RefPtr<ProcessParam> param);
  void StartProvider(Handler& h);
  void LogPathProcessed(const QtKroRequest& request, SeqPtr<WCHAR> rawPath, const RoutedPath& routed);
  void ReportInvalidHandle(const QtKroRequest& request, uint64_t first, uint64_t second, SeqPtr<WCHAR> text);
  void ReportInvalidHandle(const QtKroRequest& request, SeqPtr<WCHAR> text);
  RoutedPath FindHandler(const RoutedPath& routed) const;
  EmptyDirectory* FindRootOwnedHandle(SeqPtr<unsigned char> handle) const;
  void PurgeNewFiles();
  // The handler group ("handler", "moduleName", "mountPath") of a mount.
  void AddHandlerGroup(KroLog& log, uint64_t handlerIdx) const;
  Handler& HandlerAt(uint64_t index) const;

  // --- file-handle requests ----------------------------------------------------------
  void HandleOpen(const RefPtrConst<QtKroRequest>& request);
  void HandleClose(const RefPtrConst<QtKroRequest>& request);
  void HandleRead(const RefPtrConst<QtKroRequest>& request);
  void HandleWrite(const RefPtrConst<QtKroRequest>& request);
  void HandleBlock(const RefPtrConst<QtKroRequest>& request);
  void HandleUnblock(const RefPtrConst<QtKroRequest>& request);
  void HandleTextSeek(const RefPtrConst<QtKroRequest>& request);
  void HandleFSync(const RefPtrConst<QtKroRequest>& request);
  // The shared steps of the handle requests: decode, look up, require a
  // file handle. Null when the request was answered here.
  RefPtr<Handle> LookUpFileHandle(const QtKroRequest& request, const QtBytes* rootHandle, DecodedHandle& decoded,
                                  bool fileOnly);
  // Forwards a request on a file handle, rebuilt by make around the
  // provider's handle, after the shared checks and the mount permission in
  // needs (0: none; kNeedsTextMode: a handle opened in text mode).
  static constexpr uint32_t kNeedsTextMode = 0x80000000u;
  void ForwardFileHandleRequest(const RefPtrConst<QtKroRequest>& request, const QtBytes* rootHandle, uint32_t needs,
                                const std::function<QuantumS*(const RefPtrConst<QtBytes>&)>& make);
  // Answers a request whose content does not fit its type.
  void ReportInvalidParameter(const QtKroRequest& request);

  // --- response relay ----------------------------------------------------------------
  void ProcessResponse();
  void FlushForwardBatches();
  RefPtr<QtBytes> MakeRootHandle(SeqPtr<unsigned char> providerHandle, uint64_t handlerIdx) const;
  RefPtrConst<QtStr> ToRootPath(const RefPtrConst<QtStr>& providerPath, uint64_t handlerIdx) const;
  static void MarkLogsInternal(std::vector<RefPtr<QtKroLog>>& logs);
  // Puts a log or a response on the reply port the request carries.
  void RelayLog(const QtKroRequest& request, const RefPtr<QtKroLog>& log);
  void RelayResponse(const QtKroRequest& request, const RefPtr<QtKroResponse>& response);
  // The processing of one response of a wait record (see the relay).
  struct RelayResult {
    RefPtrConst<QuantumS> content;  // replaces the response's content
    RefPtr<QtKroResponse> response; // replaces the whole response
    bool suppress = false;
  };
  void ProcessStatus(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  void ProcessHandle(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  RefPtr<QtKroLog> MakeOpenFailureLog(const WaitResponse& w) const;
  // An answer shows that the new-file entry held in slot is in use: it
  // lives another minute.
  void RefreshNewFile(WaitResponse& w, uint32_t slot);
  void DropWaitResponse(uint64_t index);

  // ===== Path functions and the handlers of listings, creation and removal,
  // ===== attributes and path queries, and plug-in loading. Declared here,
  // ===== defined in StrellKroRoot_List.cpp, StrellKroRoot_CreateRemove.cpp,
  // ===== StrellKroRoot_Attrs.cpp and StrellKroRoot_Paths.cpp over the plain
  // ===== rules of KroRootPath.h and KroPluginModule.h.
 public:
  RefPtr<QtStr> SanitizePath(SeqPtr<WCHAR> path, bool* folderMark = nullptr) const;
  RoutedPath ResolvePath(SeqPtr<WCHAR> path) const;
  DecodedHandle SplitRootHandle(SeqPtr<unsigned char> handle) const;

 protected:
  // Compares the file names of two entries unit by unit, letter case
  // included; 0 when they name the same entry.
  static int SameFileName(const QtKroName& a, const QtKroName& b);
  void HandleOpenDir(const RefPtrConst<QtKroRequest>& request);
  void HandleReadDir(const RefPtrConst<QtKroRequest>& request);
  // The relay's directory steps; each may fill out (content, response,
  // suppress) and hold logs in w.
  void ProcessTrackDirHandle(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  void ProcessReadDirHandle(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  void ProcessEmptyDirIfDenied(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  void ProcessProbeEmptyDir(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  // Answers a listing step with list, or holds it back while the local
  // mounts whose mount points it shows are asked for their roots'
  // attributes (times, permissions, owner), which then replace the
  // directory record the entries carry.
  void FinishListing(WaitResponse& w, const QtKroResponse& r, std::vector<RefPtrConst<QtKroName>>& list,
                     bool endOfList, RelayResult& out);
  // Asks the next mount root of p; false when none is left.
  bool AskNextMountRoot(const QtKroRequest& q, const RefPtr<ProcessParam>& p);
  void ProcessMountRootAttrs(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  void HandleRemove(const RefPtrConst<QtKroRequest>& request);
  void HandleMkDir(const RefPtrConst<QtKroRequest>& request);
  void HandleRmDir(const RefPtrConst<QtKroRequest>& request);
  void HandleReadLink(const RefPtrConst<QtKroRequest>& request);
  void HandleStat(const RefPtrConst<QtKroRequest>& request);
  void HandleFStat(const RefPtrConst<QtKroRequest>& request);
  void HandleSetStat(const RefPtrConst<QtKroRequest>& request);
  void HandleFSetStat(const RefPtrConst<QtKroRequest>& request);
  void HandleRealPath(const RefPtrConst<QtKroRequest>& request);
  void HandleSpaceAvail(const RefPtrConst<QtKroRequest>& request);
  void HandleHomeDir(const RefPtrConst<QtKroRequest>& request);
  void HandleStatvfs(const RefPtrConst<QtKroRequest>& request);
  void HandleFStatvfs(const RefPtrConst<QtKroRequest>& request);
  // Loads the module of a plug-in mount (once per initialisation, only
  // from the folder of the root setting "PluginFolder"); may replace entry
  // by a copy that names the file actually loaded. Throws WinApiError
  // "LoadLibrary()" when it cannot load.
  HMODULE LoadPluginModule(Handler& h, RefPtr<QtNameValueTree>& entry);

  // A request naming a path that holds U+0000 is answered InvalidFilename
  // (20) here, with a failure log, before any provider sees it. True when
  // the request was answered. The dispatcher calls RefuseNulPaths for every
  // request; the path handlers check their own path again.
  bool RefuseNulPaths(const QtKroRequest& request);
  bool RefuseNulPath(const QtKroRequest& request, const QtStr* path);
  // True when the resolved path is the root of its mount: no request may
  // remove, rename, link over or change it.
  static bool IsMountPoint(const RoutedPath& routed);
  // The attributes a RealPath answer may carry: on a mount where Stat would
  // be forwarded without the client's flags (no ReadExist, not a new file),
  // only those a Stat without flags returns. The relay applies it to the
  // Name answer of every RealPath it prefixes.
  RefPtrConst<QtKroAttrs> RealPathAttrs(const WaitResponse& w, const RefPtrConst<QtKroAttrs>& attrs) const;

 private:
  // The new-file exception: the mount has ReadWriteDeleteNew without all of
  // ReadExist, WriteExist and DeleteExist.
  static bool IsLimited(uint32_t mountMode);
  // True when the root handle is open on a file created through the root of
  // a limited mount: the new-file exception for handle requests.
  bool HoldsNewFileHandle(const Handler& h, SeqPtr<unsigned char> rootHandle) const;
  // Purges the new-file table and looks the full path up; null when absent,
  // and when the name no longer leads to the file created (the entry is
  // then dropped).
  RefPtr<NewFile> LookUpNewFile(SeqPtr<WCHAR> fullPath);
  // Binds a new-file entry to the file its path names now, where the
  // mount's provider can tell.
  void TakeIdentity(NewFile& entry) const;
  // The NUL check, path resolution and path log every path handler starts
  // with; false when the request was answered already.
  bool ResolveRequestPath(const QtKroRequest& request, const QtStr* path, RoutedPath& routed);
  // Remove, MkDir, RmDir and ReadLink (op: 0 to 3 in this order).
  void HandleCreateRemove(const RefPtrConst<QtKroRequest>& request, uint32_t op);
  // SpaceAvail and Statvfs: make builds the forwarded request for a path.
  void HandleSpaceQuery(const RefPtrConst<QtKroRequest>& request, const QtStr* path, uint32_t failureCode,
                        RefPtrConst<QuantumS> (*make)(const RefPtrConst<QtStr>&));
  // Sends a failure log and answers the status code.
  void Refuse(const QtKroRequest& request, const KroLog& log, uint32_t status);
  // A ProcessParam holding one new-file entry whose use count is raised.
  static RefPtr<ProcessParam> HoldNewFile(const RefPtr<NewFile>& entry);
  void PresentEmptyDirectory(WaitResponse& w, const QtKroResponse& r, RelayResult& out);
  void AppendUnlistedEntries(DirHandle& dir, std::vector<RefPtrConst<QtKroName>>& list);
  // dot, dotDot: the provider's "." and ".." with their folders' own
  // attributes, when it sent them (else the root's own).
  void AppendDotEntries(bool& dotsPending, bool atRoot, std::vector<RefPtrConst<QtKroName>>& list,
                        const QtKroName* dot = nullptr, const QtKroName* dotDot = nullptr);

  std::unique_ptr<KroPluginModules> m_pluginModules;

 protected:
  // ===== end of the block

  // --- rename, link and file copy (StrellKroRoot_Rename.cpp) ------------------------------------
  void HandleRename(const RefPtrConst<QtKroRequest>& request);
  void HandleLink(const RefPtrConst<QtKroRequest>& request);
  void HandleFileCopy(const RefPtrConst<QtKroRequest>& request);
  // The "paths processed" record of a two-path request: the raw texts and
  // the resolved paths under the request's own item names, then the
  // handler of each side (once when both are one mount).
  struct TwoPathNames {
    const WCHAR* firstRaw;
    const WCHAR* secondRaw;
    KroLog& (KroLog::*addFirst)(SeqPtr<WCHAR>, uint8_t);
    KroLog& (KroLog::*addSecond)(SeqPtr<WCHAR>, uint8_t);
  };
  void LogTwoPaths(const QtKroRequest& request, const TwoPathNames& names, SeqPtr<WCHAR> firstRaw,
                   SeqPtr<WCHAR> secondRaw, const RoutedPath& first, const RoutedPath& second);
  // True when the mount's move mode lets this rename pass without the
  // existing-object permissions.
  static bool MoveAllowed(uint8_t moveMode, const RoutedPath& oldPath, const RoutedPath& newPath, bool oneMount);
  // Holds the new-file entries of both sides (either may be null) in param,
  // made when needed, with their use counts raised; the forward flags this
  // adds.
  static uint32_t HoldNewFiles(RefPtr<ProcessParam>& param, const RefPtr<NewFile>& first,
                               const RefPtr<NewFile>& second);

  // --- emulators, check-file and data copy (StrellKroRoot_Rename.cpp) --------------------
  // Starts an emulator for a request that spans the mounts first and second
  // (equal for one mount) or that a mount does not serve itself; content is
  // the request rewritten to the mounts. The emulator's answer comes back
  // to a wait record of the root like a provider's, and flags say what the
  // relay does with it.
  void StartEmulator(uint64_t first, uint64_t second, const RefPtrConst<QtKroRequest>& request,
                     RefPtrConst<QuantumS> content, uint32_t flags, RefPtr<ProcessParam> param);
  void HandleCheckFileHandle(const RefPtrConst<QtKroRequest>& request);
  void HandleCheckFileName(const RefPtrConst<QtKroRequest>& request);
  void HandleDataCopy(const RefPtrConst<QtKroRequest>& request);
  // The text that refuses the two handles' modes for an emulated data copy,
  // or null when they can be used.
  static const WCHAR* CheckDataCopyHandles(const FileHandle& read, const FileHandle& write);
  // Sets param up for the relay to start an emulator of content on mount
  // idx when the provider answers OpUnsupported; the forward flags this needs.
  static uint32_t EmulateIfUnsupported(ProcessParam& param, uint64_t idx, RefPtrConst<QuantumS> content);
  // Sets param up for the relay to answer InvalidHandle with text, and send
  // log, when the provider answers OpUnsupported; the forward flags this needs.
  static uint32_t FailIfUnsupported(ProcessParam& param, SeqPtr<WCHAR> text, RefPtr<QtKroLog> log);
  // Forwards content to mount idx, or by the mount's mode emulates it there
  // at once (Always) or when the provider answers OpUnsupported.
  void ForwardOrEmulate(EmulationMode mode, uint64_t idx, const RefPtrConst<QtKroRequest>& request,
                        RefPtrConst<QuantumS> content, uint32_t flags, RefPtr<ProcessParam> param);

  // --- members (in the order of the data model) ------------------------------------
  RefPtrConst<QtStr> m_homePath;
  bool m_showRelative = true;
  RefPtrConst<QtKroName> m_dotNames[2];  // "." and ".."
  uint64_t m_handleIdxWidth = 1;
  ByteKey m_rootHandlePrefix;
  std::map<ByteKey, RefPtr<EmptyDirectory>> m_rootHandles;
  uint8_t m_passMark = 0;
  std::vector<std::unique_ptr<Handler>> m_handlers;
  std::map<std::u16string, RefPtrConst<Junction>> m_junctions;
  std::map<ByteKey, RefPtr<Handle>> m_openHandles;
  std::map<std::u16string, RefPtr<NewFile>> m_newFiles;
  std::map<ByteKey, RefPtr<NewFileHandle>> m_newFileHandles;
  std::vector<ForwardRequestBatch> m_forwardBatches;
  std::vector<std::unique_ptr<WaitResponse>> m_waitResponses;

  // The init the front end sent: its log port serves the root's own records.
  RefPtrConst<QtKroInit> m_init;
  // Created at initialisation, added to the controller at its end.
  OwnPtr<StrellKroUpload> m_upload;
  OwnPtr<class StrellKroEvHelper> m_evHelper;  // until it is added (or dropped)
  // Stand-ins for the upload tracker's notify in-ports until it is added.
  std::unique_ptr<TypedInPort<QtKroNotifyTransfer>> m_placeTransfer;
  std::unique_ptr<TypedInPort<QtKroNotifyRename>> m_placeRename;
  std::unique_ptr<TypedInPort<QtKroNotifyRemove>> m_placeRemove;
  // Whether the upload tracker was added to the controller.
  bool m_uploadAdded = false;
};

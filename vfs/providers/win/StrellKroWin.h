// StrellKroWin: the provider that serves a mount from a folder of this
// machine ("RootPath"), or from every drive of the drive table (the drive
// view, "UnlimitedAccess" or "RootPath" "/").
//
// Paths: the root hands over file-system paths relative to the mount
// ("/a/b"). They become Windows paths below the root directory
// (C:\Data\a\b), each name carried by the one mapping of names
// (platform/NameMap.h: "a:b" is a<U+F03A>b, "x\y" is x<U+F05C>y), are
// validated (KroToWinPath, ValidateWinPath) and reach the system in their
// long form (\\?\C:\Data\a\b), where the platform turns the names back.
// What goes back to a client (listed names, resolved link paths) has its
// names turned back here. Both ways cross by AppendWinForm and
// AppendKroForm alone. In root directory mode every
// open goes through the mount's own root handle (m_rootDir, opened once at
// init): the system resolves the path beneath that directory, so neither
// "..", nor a symbolic link planted in the tree, nor a directory renamed
// meanwhile leads outside it. In the drive view the drive table's
// confinement applies.
//
// Handles: every open file, directory and the top of the drive view is one
// FsObj in m_fsObjs, keyed by its handle bytes (KroHandles counter, never
// reused during the provider's life).
//
// I/O: reads and writes are pipelined (up to 8 records, less than 5 MiB in
// flight); each record is served by the system's overlapped I/O (kind 0),
// by the TrueAsync worker (kind 2) or by the file's buffered I/O bridge
// (kind 1). The provider's fiber never blocks the thread: it waits through
// the controller on the record's event.
//
// The class is split over several files by topic; the handlers of listing,
// create/remove, rename, links, stat, setstat, ACLs and the special
// requests live in their own files (marked block below).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/Guards.h"
#include "base/NoCopy.h"
#include "base/OwnPtr.h"
#include "base/ProcessPrivilege.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/QtVect.h"
#include "framework/RefPtrVect.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroName.h"
#include "vfs/KroHandles.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/StrellKroProvider_Dispatcher.h"
#include "vfs/TransferStats.h"
#include "vfs/providers/win/AsyncFacility.h"
#include "vfs/providers/win/BufIoBridge.h"

class KroLog;
class SystemError;
struct FILE_BASIC_INFO;
struct FILE_ATTRIBUTE_TAG_INFO;
namespace plat {
struct PosixStatus;
struct VolumeStatus;
struct DiskFree;
}

using ncwstring = basic_ncstring<WCHAR>;

class StrellKroWin : public StrellKroProvider_Dispatcher, public KroHandles {
 public:
  struct ReadHold;  // see m_readHold
  // --- settings (fixed after init) ----------------------------------------
  enum class OwnerGroupMode : uint8_t { Disable = 0, IfUnknown_Default = 1, IfUnknown_Error = 2 };
  enum class AclMode : uint8_t { Disable = 0, IfUnknownAce_DefaultAcl = 1, IfUnknownAce_Error = 2, IfUnknownAce_Ignore = 3 };
  enum class TrueAsyncMode : uint8_t { Disable = 0, Read = 1, Write = 2, ReadWrite = 3 };
  enum class NoBufferingMode : uint8_t { Disable = 0, IfRequested = 1, Network = 2, Uploads = 3, NetworkUploads = 4, AllFiles = 5 };
  enum class BufIoBridgeMode : uint8_t { Disable = 0, IfNoBuf = 1, Always = 2 };

  // --- validation results of ValidateWinPath ------------------------------
  static constexpr int kPathValid = 1;
  static constexpr int kPathMalformed = -1;
  static constexpr int kPathOutside = -2;
  static constexpr int kPathTooLong = -3;
  // A name that cannot cross into a Windows path (NameMap.h): an image
  // already in it, or bytes that were no UTF-8.
  static constexpr int kPathBadChar = -6;

  // --- exceptions of the provider -----------------------------------------
#define KRO_WIN_LIT_EXCEPTION(Name, Text)                                  \
  class Name : public WLitException {                                     \
   public:                                                                \
    Name() : WLitException(SeqPtr<WCHAR>(Text)) {}                        \
    Name(const Name& x) : WException(x), WLitException(x) {}              \
  };
  KRO_WIN_LIT_EXCEPTION(DrivesLimitedToReadOnly, u"Access to logical drives is limited to read-only.")
  KRO_WIN_LIT_EXCEPTION(FileCompressionNotAvailable, u"File compression is not available for encrypted files.")
  KRO_WIN_LIT_EXCEPTION(FileCompressionNotSupported, u"File compression is not supported on this volume.")
  KRO_WIN_LIT_EXCEPTION(FileEncryptionNotSupported, u"File encryption is not supported on this volume.")
  KRO_WIN_LIT_EXCEPTION(SparseFileNotSupported, u"Sparse files are not supported on this volume.")
  KRO_WIN_LIT_EXCEPTION(ReOpenMismatch, u"Unable to re-open the file with a matching file ID.")
#undef KRO_WIN_LIT_EXCEPTION

  // --- the open objects ----------------------------------------------------
  class FsRoot;
  class FsHandle;
  class FsDir;
  class FsFile;

  class FsObj : NoCopy {
   public:
    virtual ~FsObj();
    virtual FsRoot* AsRoot() { return nullptr; }
    virtual FsDir* AsDir() { return nullptr; }
    virtual FsFile* AsFile() { return nullptr; }
    virtual FsHandle* AsHandle() { return nullptr; }

    bool m_internal = false;
    RefPtrConst<QtStr> m_kroPath;
    RefPtrConst<QtStr> m_winPath;
    RefPtr<QtBytes> m_handle;
    RefPtr<QtOutPort<QtKroLog>> m_logPort;
  };

  // The top of the drive view.
  class FsRoot : public FsObj {
   public:
    FsRoot* AsRoot() override { return this; }

    uint32_t m_logicalDrives = 0;
    WCHAR m_nextDrive = u'A';
    bool m_firstRead = true;
    DirListStats m_listStats;
  };

  // An object that owns a handle of the system.
  class FsHandle : public FsObj {
   public:
    FsHandle* AsHandle() override { return this; }

    // A new handle to the same object with these flags, access and share
    // mode (ReOpenHandle with the object's kind).
    HANDLE ReOpen(DWORD flagsAndAttributes, DWORD access, DWORD shareMode) const;
    // The open flags a re-open keeps: backup semantics and open-reparse,
    // plus overlapped.
    DWORD ReOpenFlags() const;

    AutoHandle m_hFile;
    uint32_t m_accessMask = 0;
    uint32_t m_shareMode = 0;
    uint32_t m_flagsAndAttrs = 0;
  };

  class FsDir : public FsHandle {
   public:
    ~FsDir() override;
    FsDir* AsDir() override { return this; }

    bool m_restart = true;
    bool m_end = false;
    RefPtrConstVect<QtKroName> m_pendingNames;
    OwnPtr<SystemError> m_storedError;
    DirListStats m_listStats;
    // Names the listing left out (no Windows form), and whether their one
    // record is written.
    uint64_t m_leftOut = 0;
    bool m_leftOutLogged = false;
  };

  class FsFile : public FsHandle {
   public:
    FsFile();
    ~FsFile() override;
    FsFile* AsFile() override { return this; }

    // One use of a process privilege that this file holds.
    struct PrivUse {
      explicit PrivUse(ProcessPrivilege& p) : priv(&p) {}
      ProcessPrivilege* priv;
      bool held = false;
      // Takes a use; throws WinApiError when the privilege cannot be enabled.
      void Take();
      void Release();
    };

    bool m_append = false;
    bool m_textMode = false;
    uint64_t m_textOffset = 0;
    uint64_t m_textPendingIoBytes = 0;
    uint64_t m_sizeUpdateDue = ~uint64_t(0);
    uint64_t m_bridgeFlushDue = ~uint64_t(0);
    PrivUse m_privSecurity{ProcessPrivilege::Security};
    PrivUse m_privBackup{ProcessPrivilege::Backup};
    PrivUse m_privRestore{ProcessPrivilege::Restore};
    PrivUse m_privTakeOwnership{ProcessPrivilege::TakeOwnership};
    TransferStats m_transferFile;
    uint32_t m_asyncReads = 0;   // pipelined reads in flight
    uint32_t m_asyncWrites = 0;  // pipelined writes in flight
    BufIoBridge::FileContext m_bridgeFile;
  };

  // --- the I/O engine ------------------------------------------------------
  enum class IoMode : int32_t { Ready = 0, SynchronousOvl = 1, Async = 2, Closing = 3, Closed = 4 };
  enum class TextOffsetState : uint8_t { Init = 0, Started = 1, Done = 2, Dropped = 3 };

  struct IoInfo {
    FsFile* m_file = nullptr;
    uint64_t m_offset = 0;  // ~0: at the end of the file
    uint64_t m_length = 0;
    bool HaveOverlap(const IoInfo& other) const;
  };

  struct PendingIo : NoCopy {
    PendingIo();
    ~PendingIo();
    // Back to the state of a new record; keeps (and resets) the event.
    void Reset();
    // In text mode with a real offset: the bytes count as pending text I/O.
    void Async_IfText_OnStart();
    // Ends the text state: the text position moves by the bytes done when
    // advance is true.
    void Async_IfText_OnEnd(bool advance);
    // A record of write requests.
    bool IsWrite() const;

    RefPtrConst<QtVect<QtKroRequest>> m_requests;
    IoInfo m_ioInfo;
    uint32_t m_stage = 0;
    uint64_t m_bytesTransferred = 0;
    HANDLE m_handle = nullptr;
    RefPtr<QtBytes> m_readData;
    RefPtrConst<QtBytes> m_writeData;
    // A merged write that goes out from the requests' own buffers in one
    // gathered transfer (m_writeData stays null), and the segments of the
    // part still to write.
    std::vector<RefPtrConst<QtBytes>> m_writeParts;
    std::vector<plat::FileSegment> m_writeSegments;
    AsyncBlock m_async;
    AutoHandle m_event;
    uint32_t m_kind = 0;  // 0 overlapped, 1 bridge, 2 TrueAsync worker
    bool m_cancelled = false;
    TextOffsetState m_textOffsetState = TextOffsetState::Init;
  };

  StrellKroWin();
  ~StrellKroWin() override;

  RefPtrConst<QtStr> GetModuleName() const override;

  // --- root directory and paths (public for the root's native-path use) ----
  // The PrepareKroNativePath callback of Windows mounts: null without a
  // root, the argument when it needs no long form, else a new heap string
  // (released by the caller with HeapFree).
  static WCHAR* PrepareWinNativePath(WCHAR* path);

  // The one crossing of names between the two kinds of path (NameMap.h):
  // a client's path text ("/" and names) appended to a Windows path, "/" as
  // "\\" and each name in its Windows form; and a Windows path text appended
  // to a client's path, "\\" as "/" and each name turned back.
  static void AppendWinForm(ncwstring& winPath, SeqPtr<WCHAR> kroText);
  static void AppendKroForm(ncwstring& kroPath, SeqPtr<WCHAR> winText);
  // The Windows path of a file-system path. Returns the validation result.
  int KroToWinPath(RefPtrConst<QtStr>& path, ncwstring& winPath, KroPathKind kind);
  int ValidateWinPath(SeqPtr<WCHAR> winPath, KroPathKind kind) const;
  // The long form; kind 2 for a drive root, else 1. Ends the component for
  // a path without root, a long path or a device path.
  ncwstring ToLongPathChecked(SeqPtr<WCHAR> winPath, int* kind = nullptr) const;
  ncwstring FromLongPathChecked(SeqPtr<WCHAR> longPath) const;
  int FromLongPathValidated(SeqPtr<WCHAR> longPath, ncwstring& winPath, bool validate, KroPathKind kind) const;
  // The volume mount point of a path, ending with a backslash.
  static ncwstring GetVolumePathNameT(SeqPtr<WCHAR> path);
  // The drive type (DRIVE_*) of the volume that holds a long path.
  UINT DriveTypeOfPath(SeqPtr<WCHAR> longPath) const;

  // Opens a long path the way every path call of the provider must: beneath
  // the mount's root handle in root directory mode, through the drive table
  // otherwise. CreateFileW's contract; INVALID_HANDLE_VALUE on failure.
  // A file it creates gets createMode less the umask (see ClientCreateMode).
  HANDLE CreateFileAt(SeqPtr<WCHAR> longPath, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                      DWORD disposition, DWORD flags, mode_t createMode = 0666) const;
  // The same for a Windows path as ExtractPath gives it (below the root in
  // root directory mode), without making its long form.
  HANDLE CreateFileAtWinPath(SeqPtr<WCHAR> winPath, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, mode_t createMode = 0666) const;
  HANDLE CreateFileOpenExisting(SeqPtr<WCHAR> longPath, DWORD flags, DWORD access, DWORD shareMode) const;
  HANDLE CreateFileOpenExistingOrThrow(SeqPtr<WCHAR> longPath, DWORD flags, DWORD access, DWORD shareMode) const;
  // The root handle (null in the drive view) and the part of a long path
  // below the root ("" for the root itself); false when the path is not
  // below it.
  HANDLE RootDirHandle() const { return m_rootDir.Get(); }
  bool BelowRoot(SeqPtr<WCHAR> longPath, ncwstring& below) const;
  // The same test, giving where the names below the root start in longPath
  // instead of a copy of them.
  bool BelowRootAt(SeqPtr<WCHAR> longPath, uint64_t& at) const;
  // Opens the names below the root beneath the root handle (taken now
  // where the root did not exist at start).
  HANDLE CreateFileBelowRoot(SeqPtr<WCHAR> below, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, mode_t createMode) const;

  // --- request extraction and errors -----------------------------------------
  FsObj* ExtractObject(const QtKroRequest& request, uint32_t kind);  // 0 any, 1 file, 2 not a file
  void ExtractPath(const QtKroRequest& request, ncwstring& winPath);
  // Whether a one-path request may create the file it names (a new
  // folder, an open whose disposition may create the file).
  static bool CreatesName(const QtKroRequest& request);
  void ExtractPaths(const QtKroRequest& request, ncwstring& first, ncwstring& second);
  static uint32_t MapWinError(uint32_t errCls, uint64_t code);
  static uint32_t MapError(const SystemError& e);
  // The status to answer for a failed call of the system's, status being
  // MapError's code: the code's standard text, or a text of its own where
  // that would not say what is wrong (a name longer than the file system
  // takes is no generic failure).
  static RefPtrConst<QtKroStatus> ErrorStatus(uint32_t status, const SystemError& e);
  static SeqPtr<WCHAR> WinPathForLog(SeqPtr<WCHAR> winPath);
  // True when a link's text is relative and, taken from the link's folder
  // (the link's Windows path given) as that folder resolves, never climbs
  // above the mount's root. *climbsOut (when given) tells a relative text
  // that does climb above it.
  bool RelativeTextStaysInside(SeqPtr<WCHAR> linkWinPath, std::u16string_view text,
                               bool* climbsOut = nullptr) const;
  // How many folders lie between the mount's root and a link's folder as
  // the folder resolves (its final path): 1 with depth set, -1 where it
  // resolves outside the root, 0 where it cannot be opened.
  int ResolvedFolderDepth(SeqPtr<WCHAR> linkWinPath, int64_t& depth) const;
  static ncwstring PathProblemText(SeqPtr<WCHAR> subject, int result);
  static ncwstring TwoPathProblemText(int a, int b, SeqPtr<WCHAR> labelA, SeqPtr<WCHAR> labelB);

  // --- the object table --------------------------------------------------------
  FsObj* AddFsObj(OwnPtr<FsObj> obj);
  void RemoveFsObj(SeqPtr<unsigned char> handle);
  FsObj* FindFsObj(SeqPtr<unsigned char> handle) const;

  // --- helpers shared with the other handler files ---------------------------------
  // A new handle to the file of an open handle (mode: kind in bits 0-1, 0x4
  // checks the identity). Throws WinApiError or ReOpenMismatch.
  static HANDLE ReOpenHandle(uint32_t mode, HANDLE h, DWORD flags, DWORD access, DWORD shareMode);
  static HANDLE TryReOpenHandle(uint32_t mode, HANDLE h, DWORD flags, DWORD access, DWORD shareMode);
  static bool IsDirectoryHandle(HANDLE h);
  bool IsExistingDirectory(SeqPtr<WCHAR> longPath) const;
  static uint32_t GetFileAttributesByHandleT(HANDLE h);
  // Volume queries.
  // The space of the volume that holds an open file or folder, and with
  // volume the rest of what the volume says of itself. Throws WinApiError.
  static plat::DiskFree GetDiskSpace(HANDLE h, plat::VolumeStatus* volume);
  // Opens the file or folder whose volume a space request asks about (a
  // Windows path as ExtractPath gives it; empty for the drive view's top)
  // as every path request opens its path. Throws WinApiError.
  HANDLE OpenForVolumeT(SeqPtr<WCHAR> winPath) const;
  static uint32_t GetVolumeInfoByHandle(HANDLE h);
  // Sets or clears the file's compression, and makes it sparse (the two
  // file-system controls); a failure throws WinApiError "DeviceIoControl()".
  // Both finish at once here, so no overlapped wait is needed.
  static void SetCompressionT(HANDLE h, bool on);
  // Brings a newly created file's or folder's compression to the wanted
  // state where its attribute word shows the other one: compressing needs a
  // volume that compresses (FileCompressionNotSupported) and an object that
  // is not encrypted (FileCompressionNotAvailable); the state is set
  // through a second handle with data access (ReOpenHandle's mode and
  // flags). Throws what stopped it.
  static void SetNewCompression(HANDLE h, uint32_t reopenMode, DWORD reopenFlags, bool on);
  static void SetSparseT(HANDLE h);
  uint32_t GetVolumeInfoByPath(SeqPtr<WCHAR> longPath) const;
  static bool TryGetFileSize(HANDLE h, int64_t& size);
  // Synchronous overlapped I/O of a handler (lock, device control, check-file
  // reads): one record, waited for through the controller.
  void NewOverlappedIo(HANDLE h, uint64_t offset);
  OVERLAPPED* SynchronousOverlapped();
  DWORD WaitOverlappedT();
  void ClearSynchronousIo();
  struct SyncIoGuard {
    explicit SyncIoGuard(StrellKroWin& w) : w(w) {}
    ~SyncIoGuard() { w.ClearSynchronousIo(); }
    StrellKroWin& w;
  };
  // Reads length bytes at offset with synchronous overlapped I/O; data is
  // cut to the bytes read; true at the end of the file.
  bool ReadSynchronousT(HANDLE h, RefPtr<QtBytes>& data, uint64_t offset, uint64_t length);
  // Due size updates and bridge flushes.
  void HandleFileTimers();

  // Settings.
  OwnerGroupMode m_ownerGroup = OwnerGroupMode::IfUnknown_Default;
  AclMode m_acl = AclMode::IfUnknownAce_DefaultAcl;
  bool m_showHidden = true;
  TrueAsyncMode m_trueAsync = TrueAsyncMode::ReadWrite;
  NoBufferingMode m_noBuffering = NoBufferingMode::NetworkUploads;
  BufIoBridgeMode m_bufIoBridge = BufIoBridgeMode::IfNoBuf;
  uint32_t m_sizeUpdateDelayMs = 5000;
  uint32_t m_bufIoBridgeFlushMs = 1000;

  // The root directory (ordinary Windows form, empty in the drive view) and
  // its long form.
  ncwstring m_rootDirPath;
  ncwstring m_rootDirLong;
  AutoHandle m_rootDir;
  // The drive type of the root folder's own file system, learnt once for
  // the handle it was asked through (the handle pins that file system).
  mutable HANDLE m_rootDriveTypeOf = nullptr;
  mutable UINT m_rootDriveType = 0;
  // The drive type of the last folder beneath the root that an open asked
  // about, kept for a second: a tree copied into one folder asks once, not
  // once per file, and a file system mounted there later is seen soon.
  mutable HANDLE m_folderDriveTypeOf = nullptr;
  mutable ncwstring m_folderDriveTypePath;
  mutable UINT m_folderDriveType = 0;
  mutable ULONGLONG m_folderDriveTypeTick = 0;

 protected:
  bool HandleInit(const QtKroInit& init) override;
  void HandleDestroy() override;
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;
  void HandleTriggers() override;

  // The request handlers; each StrellKroWin_<Topic>.cpp says at its top
  // which of them it holds.
  KRO_DISPATCHER_HANDLERS(, override)

 public:
  // Helpers of the second file set that open, close and real path use too.
  // Attributes of an open handle (by-handle record, the basic information's
  // times and attribute word, whether it is a symbolic link).
  static RefPtr<QtKroAttrs> AttrsFromFileInfo(const struct BY_HANDLE_FILE_INFORMATION& info,
                                              const struct FILE_BASIC_INFO& basic, bool isSymlink);
  // What a STAT answers of a file, from what was read of it: the Windows
  // records (for a reparse point, the attribute word and reparse tag of
  // tag), the mode, owner and group the system keeps; System and Hidden
  // cleared for a drive's root; the owner's and group's names when
  // withOwner. STAT, the entries and dots of listings and real path all
  // build their attributes here, so they answer alike.
  RefPtr<QtKroAttrs> AttrsOfStatus(const struct BY_HANDLE_FILE_INFORMATION& info,
                                   const struct FILE_BASIC_INFO& basic, const FILE_ATTRIBUTE_TAG_INFO& tag,
                                   const plat::PosixStatus& posix, bool driveRoot, bool withOwner) const;
  // The attributes a STAT of a path (Windows form, not empty) gives,
  // following a final symbolic link or not, and those of an open handle;
  // a SystemError when they cannot be read.
  RefPtr<QtKroAttrs> StatOfPath(SeqPtr<WCHAR> winPath, bool follow, bool withOwner) const;
  RefPtr<QtKroAttrs> StatOfHandle(HANDLE h, bool driveRoot, bool withOwner) const;
  // What a STAT of the top of the drive view answers: a folder, size 0,
  // one link.
  static RefPtrConst<QtKroAttrs> DriveViewAttrs();
  // Adds what the system keeps beside the Windows records: the permission
  // bits (type bits and 07777) and, when withOwner and the "OwnerGroup"
  // setting allows, the owner's and group's names (the numbers of ids
  // without one). SFTP version 3 turns the names back into ids.
  void AddPosixStatus(QtKroAttrs& attrs, uint32_t mode, uint32_t uid, uint32_t gid, bool withOwner) const;
  // The name of the id asked for last, shared by the attributes that name it.
  struct NameOfId {
    uint32_t id = 0;
    RefPtrConst<QtStr> text;
  };
  mutable NameOfId m_lastOwner, m_lastGroup;
  // GetFileInformationByHandle; WinApiError "GetFileInformationByHandle()".
  static void GetFileInformationByHandleT(HANDLE h, struct BY_HANDLE_FILE_INFORMATION& info);
  // The text hint (0 known text .. 3 guessed binary) of a block of at least
  // one byte.
  static uint8_t TextHintOfData(SeqPtr<unsigned char> data);
  bool IsExistingNonDirectory(SeqPtr<WCHAR> longPath) const;
  // Deletes a file or symbolic link (Windows path); on failure calls
  // onFailure(status, error), which may throw, and returns false.
  using FailureCallback = void (*)(StrellKroWin& w, void* context, uint32_t status, const SystemError& error);
  bool DeleteFileOrLink(SeqPtr<WCHAR> winPath, FailureCallback onFailure, void* context);
  // The record "Parent directory created." of a MkDir.
  void LogParentCreated(const QtKroRequest& request, SeqPtr<WCHAR> winPath);

  // Owner, group and ACL of requests, and the native times they ask for.
  struct NativeTimes {
    // creation, last write, last access, change (FILETIME ticks)
    uint64_t times[4] = {0, 0, 0, 0};
    bool set[4] = {false, false, false, false};
    // Puts the creation, last-write and last-access times that are set into
    // the basic information (the change time follows every change here and
    // is never set).
    void Fill(FILE_BASIC_INFO& basic) const;
    // The log items "createTime", "modifyTime" and "accessTime" of the times
    // that are set.
    void AddTo(KroLog& log) const;
  };
  struct SecurityRecord : NoCopy {
    SecurityRecord();
    ~SecurityRecord();
    void* m_owner = nullptr;  // PSID into m_sids
    void* m_group = nullptr;
    LocalMemPtr m_dacl;
    bool m_daclPresent = false;
    bool m_daclProtected = false;
    LocalMemPtr m_sacl;
    bool m_saclPresent = false;
    bool m_saclProtected = false;
    datavect<datavect<unsigned char>*> m_sids;
    LocalMemPtr m_descriptor;  // the absolute descriptor when asked for
    datavect<uint64_t> m_daclFrom;  // each DACL entry's index in the request's ACL
  };
  // The attributes of an Open, SetStat, FSetStat or MkDir request.
  const QtKroAttrs& ExtractAttrs(const QtKroRequest& request);
  static SeqPtr<WCHAR> RequestActionText(const QtKroRequest& request);
  void AddAttrsRequestParameters(const QtKroRequest& request, KroLog& log);
  // False when the request asks for no time; logs and throws status 23 for
  // a time that does not convert.
  bool NativeFileTimes(const QtKroRequest& request, NativeTimes& times);
  // Null when nothing is asked for; logs and throws per the settings.
  OwnPtr<SecurityRecord> BuildSecurityFromAttrs(const QtKroRequest& request, bool buildDescriptor);
  // What a refusal of SetSecurityInfo (error) for the file open as `h`
  // came from when mode bits cannot say the request's DACL; empty when it
  // is not that.
  ncwstring DaclRefusalText(const QtKroRequest& request, const SecurityRecord& record, HANDLE h, DWORD error);
  static RefPtr<QtStr> SidToPrincipal(void* sid, void* ownerSid, void* groupSid);
  static void* PrincipalToSid(SeqPtr<WCHAR> name, SecurityRecord& record);
  static RefPtr<class QtKroAce> AceFromNative(const void* ace, void* ownerSid, void* groupSid);

  // The rename operation, shared with the emulator.
  class Rename : NoCopy {
   public:
    using SystemErrorCallback = void (*)(void* context, uint32_t status, const SystemError& e);
    using WExceptionCallback = void (*)(void* context, uint32_t status, const WException& e);
    explicit Rename(const StrellKroWin& provider) : m_provider(provider) {}
    ~Rename();
    // 0, or the status after the matching callback ran.
    uint32_t Run();
    void CheckBlocked(uint32_t attributes) const;

    ncwstring m_oldPath;  // long forms
    ncwstring m_newPath;
    uint32_t m_flags = 0;
    uint8_t m_reqPathType = 0;
    bool m_oldDirBlocked = false;
    bool m_newDirBlocked = false;
    bool m_oldFileBlocked = false;
    bool m_newFileBlocked = false;
    SystemErrorCallback m_onSystemError = nullptr;
    WExceptionCallback m_onWException = nullptr;
    void* m_context = nullptr;

   private:
    const StrellKroWin& m_provider;
  };

 protected:
  // === end of the second file set ===

 private:
  // Init.
  bool SetUpRoot(const QtKroInit& init);
  void CreateRootDirs();
  RefPtrConst<QtStr> GetEnvSetting(const WCHAR* name);
  uint32_t GetNumberSetting(const QtKroInit& init, const WCHAR* key, const WCHAR* envName, uint32_t def);
  ncwstring m_envVarsUsed;
  RefPtr<QtOutPort<QtKroLog>> m_rootLogPort;

  // Open.
  [[noreturn]] void FailOpenWithStatus(const QtKroRequest& request, const ncwstring& winPath, uint32_t status,
                                       SeqPtr<WCHAR> text);
  [[noreturn]] void FailOpenWithError(const QtKroRequest& request, const ncwstring& winPath, const SystemError& e);

  // Close and clean-up.
  uint32_t FinishFile(FsFile& file);
  // Ends an object for a client's close or the clean-up (`by`): a listing's
  // record, a file's bridge finalised before its handle closes and its
  // transfer record. The error of the finalisation (0 when none) and the
  // object's type for the close record.
  uint32_t EndObject(FsObj& obj, KroEndedBy by, SeqPtr<WCHAR>& type);
  void DeleteIncompleteUpload(const RefPtr<QtOutPort<QtKroLog>>& logPort, bool internal, const ncwstring& winPath);

  // Engine.
  size_t NewPendingIo(IoMode mode);
  size_t NewAsyncIo(const RefPtrConst<QtVect<QtKroRequest>>& requests, const IoInfo& info);
  void WaitPendingIo();
  // Waits for the objects (second may be null) and the deadline (a tick; 0:
  // none), or a close order. A close cancels the pending I/O and is thrown
  // on, unless some of that I/O completed meanwhile: then false, and the
  // caller goes on with it.
  bool WaitOrClose(HANDLE first, SeqPtr<WCHAR> where, uint32_t line, HANDLE second, uint64_t deadline);
  bool ContinueAsyncIo(size_t index);
  void ContinueAsyncIos();
  void ContinueAsyncIo_Read(PendingIo& io, bool& finished);
  void ContinueAsyncIo_Write(PendingIo& io, bool& finished);
  // Issues (stage 0) or polls (stage 1) the record; true when it reached
  // stage 2 with error in *error (0 for success).
  bool StepIo(PendingIo& io, DWORD& error, SeqPtr<WCHAR>& errorText);
  // A gathered write's buffers copied into one m_writeData.
  static void FlattenWrite(PendingIo& io);
  uint32_t TransferKind(const FsFile& file, int direction, uint64_t length) const;
  bool StepIoToEnd(PendingIo& io, DWORD& error, SeqPtr<WCHAR>& errorText);
  // Issues the cancel of a record that has not finished, once.
  void CancelIo(PendingIo& io);
  void CancelPendingIos(bool& completed);
  void WaitAllPendingIo();
  void ArmFileTimers(FsFile& file, bool bridged);
  // The open file a read or write names; null for an unknown handle or
  // another request.
  FsFile* FileOfTransfer(const QtKroRequest& request);
  IoInfo ExtractReadInfo(const QtKroRequest& request);
  IoInfo ExtractWriteInfo(const QtKroRequest& request, RefPtrConst<QtBytes>& data);

  // The memory of the client's reads that this provider has answered and
  // the session has not yet written out (shared with those buffers, which
  // may outlive the provider); a read waits while it is over a bound.
  std::shared_ptr<ReadHold> m_readHold;
  bool ReadRoomFull() const;
  void WaitReadRoom(uint64_t deadline);

  IoMode m_ioMode = IoMode::Ready;
  datavect<PendingIo*> m_pendingIos;
  datavect<PendingIo*> m_freeIos;
  uint64_t m_nextTimerDue = ~uint64_t(0);

  // The table of open objects, keyed by the handle bytes.
  std::map<SeqPtr<unsigned char>, FsObj*, KroHandleLess> m_fsObjs;
  // The object FindFsObj found last (null once it is removed).
  mutable FsObj* m_lastFound = nullptr;
  void ClearFsObjs();
};

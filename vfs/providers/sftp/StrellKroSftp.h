// StrellKroSftp: the provider of a mount whose files live on another SFTP
// server. Every request the root forwards becomes one or more SFTP requests
// sent through an SshClient::Sftp::Session to the embedded SSH client, which
// runs on a connection of its own (a connection thread in the product). The
// provider's fiber never blocks the main thread: it yields to the controller
// until an operation's done event is signalled.
//
// Handles: every open remote file or directory is one record in m_handles,
// keyed by the handle bytes given to the requester (KroHandles counter,
// never reused). A record remembers the server's handle; when a new session
// replaces the one that gave it, the record is marked lost and answers
// InvalidHandle until the requester closes it.
//
// Paths: the remote path of a request is the mount's root path followed
// directly by the request path (MapPath); the root has already confined the
// request path to the mount.
//
// Reads and writes of one batch go out back to back (bounded by count and
// bytes), each answered from its own reply, so that a client with many
// requests in flight keeps the server as busy as it would directly.
//
// The class is split over several files by topic (StrellKroSftp_<Topic>.cpp);
// each file says at its top which members it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/CritSec.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/QtHandle.h"
#include "framework/RefPtrVect.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroStatus.h"
#include "sftp/messages/QtSftpAcl.h"
#include "sftp/messages/QtSftpAttrs.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/SftpClientOps.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SshClientLog.h"
#include "vfs/KroCheckFile.h"
#include "vfs/KroHandles.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/StrellKroProvider_Dispatcher.h"
#include "vfs/TransferStats.h"
#include "vfs/providers/sftp/StrellKroSftpCheck.h"
#include "vfs/providers/sftp/StrellKroSftpClientLog.h"
#include "vfs/providers/sftp/StrellKroSftpServerWays.h"
#include "vfs/providers/sftp/StrellKroSftpSshLogger.h"
#include "vfs/providers/sftp/StrellKroSftpText.h"

class KroLog;

// Pairs of hexadecimal digits into bytes; spaces, tabs, CR and LF between
// them are skipped. Another character (which ends the decoding at once when
// strict) or a digit without its pair makes the result false.
bool HexDecode(SeqPtr<WCHAR> text, bool strict, datavect<unsigned char>& out);

// The server's status codes the provider tells apart (StrellKroSftpCheck.h),
// read off a status.
namespace KroSftpCode {
inline bool IsLost(const QtSftpStatus& status) { return IsLost(static_cast<uint32_t>(status.m_statusCode)); }
}  // namespace KroSftpCode

// The open dispositions (the low three bits of an open's flags) and the
// access rights the mount asks for on its own opens.
namespace KroSftpOpen {
constexpr uint32_t kCreateNew = 0;
constexpr uint32_t kCreateTruncate = 1;
constexpr uint32_t kOpenExisting = 2;
constexpr uint32_t kOpenOrCreate = 3;
constexpr uint32_t kTruncateExisting = 4;
constexpr uint32_t kReadData = 0x1;
constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kWriteAttributes = 0x100;
}  // namespace KroSftpOpen

class StrellKroSftp : public StrellKroProvider_Dispatcher, public KroHandles {
 public:
  using ncwstring = basic_ncstring<WCHAR>;
  using LogTarget = RefPtr<QtOutPort<QtKroLog>>;
  // The ways one OPEN of an open request goes out (StrellKroSftp_Open.cpp).
  enum class OpenWay : uint8_t { AsAsked, New, Existing };

  // --- the SSH client's event queue ----------------------------------------
  // Queues the client's events on the connection thread for the provider's
  // fiber: at most 101 are kept (the oldest go first, counted); the event is
  // set when the queue gets its first entry.
  using SshLogger = StrellKroSftpSshLogger;

  // --- how the provider reaches its server ----------------------------------
  // One connection of the embedded SSH client; it serves one SFTP session.
  class Connection : public virtual RefCountable {
   public:
    // Waits until the connection has published its SFTP starter or has
    // ended; null when it ended first.
    virtual RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarter() = 0;
    // The same, asked by the provider running on `ctl`: a connection may
    // then run its client session on that controller.
    virtual RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarterOn(StrellCtlST& ctl) {
      (void)ctl;
      return GetSftpStarter();
    }
    // An event set once GetSftpStarter would not wait, so that the provider
    // waits for it on its fiber instead of blocking the thread; null when
    // GetSftpStarter never waits.
    virtual HANDLE GetReadyEvent() { return nullptr; }
    // Ends the connection: gracefully first, abortively when that does not
    // end it soon. Called when a new connection replaces this one and at
    // the provider's end; a second call does nothing.
    virtual void Stop() = 0;
    // The bytes of a long packet from the server that have arrived while
    // it is not whole yet (SshArrivalClock.h); 0 when none or not known.
    virtual uint64_t GetPartialBytes() const { return 0; }
    // The bytes the mount sent that the server's end of the connection has
    // acknowledged (SshArrivalClock.h); 0 when not known.
    virtual uint64_t GetAcknowledgedBytes() { return 0; }
  };
  // Makes a new connection with the mount's client settings and the
  // provider's event queue, already started.
  class Connector : public virtual RefCountable {
   public:
    virtual RefPtr<Connection> Connect(const RefPtr<SshClient::Settings>& settings,
                                       const RefPtr<SshLogger>& logger) = 0;
  };

  // --- open-handle records --------------------------------------------------
  // What a text-mode file keeps between two requests: the raw offset of a
  // file whose text the provider converts, converted bytes read but not yet
  // handed back, and the bytes held back from each direction because they
  // may begin a newline.
  using TextState = KroSftpTextState;

  class Handle {
   public:
    virtual ~Handle();
    virtual bool IsDir() const { return false; }
    virtual bool IsFile() const { return false; }

    bool m_internal = false;
    bool m_handleLost = false;
    RefPtrConst<QtStr> m_kroPath;
    RefPtr<QtStr> m_remotePath;
    RefPtr<QtBytes> m_kroHandle;
    RefPtr<QtBytes> m_sftpHandle;
    LogTarget m_logTarget;
  };

  class FileHandle : public Handle {
   public:
    enum Mode : uint8_t { Binary = 0, TextNative = 1, TextEmulated = 2 };

    FileHandle();
    ~FileHandle() override;
    bool IsFile() const override { return true; }

    uint32_t m_desiredAccess = 0;
    uint32_t m_openFlags = 0;
    Mode m_mode = Binary;
    uint64_t m_position = 0;
    OwnPtr<TextState> m_textState;  // made by the first text read or write
    TransferStats m_stats;
    // A regular file whose size the open saw: the read that reaches past
    // that size sends the READ of the rest along (the one a client asks
    // next after the short read), once per handle.
    bool m_readAheadAllowed = false;
    RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Read>> m_readAhead;
    uint64_t m_readAheadOffset = 0;
    uint64_t m_readAheadSends = 0;  // the provider's other requests by then
  };

  class DirHandle : public Handle {
   public:
    DirHandle();
    ~DirHandle() override;
    bool IsDir() const override { return true; }

    bool m_dotsAdded = false;
    bool m_reachedEof = false;
    bool m_leftOutLogged = false;  // the listing's one record of names left out is sent
    RefPtrConstVect<QtKroName> m_pendingNames;
    RefPtrConst<QtKroStatus> m_status;
    RefPtr<QtSftpStatus> m_sftpStatus;
    RefPtrVect<SshClient::Sftp::DoneEvent<SshClient::Sftp::ReadDir>> m_readDirOps;
    RefPtrVect<SshClient::Sftp::DoneEvent<SshClient::Sftp::ReadDir>> m_freeReadDirOps;
    DirListStats m_listingStats;
  };

  // Lookup flags of FindHandle.
  static constexpr uint32_t kFindFile = 1;
  static constexpr uint32_t kFindDir = 2;
  static constexpr uint32_t kFindNotLost = 4;

  // The offset that makes the server append (text written by the server).
  static constexpr uint64_t kAppendOffset = 0x7FFFFFFFFFFFFFFFull;
  // The longest single read answered.
  static constexpr uint32_t kMaxReadLength = 0x500000;

  // --- pipelined read of one byte range -------------------------------------
  class ReadPipeline {
   public:
    ReadPipeline();
    ~ReadPipeline();
    ReadPipeline(const ReadPipeline&) = delete;
    ReadPipeline& operator=(const ReadPipeline&) = delete;

    // One step: data, a status, or both null when the range is exhausted.
    void Next(StrellKroSftp& provider, uint32_t logCode, const LogTarget& logTarget,
              RefPtr<QtSftpData>& data, RefPtr<QtSftpStatus>& status);
    RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Read>> TakeReadOp();

    RefPtr<QtBytes> m_handle;
    uint64_t m_baseOffset = 0;
    uint64_t m_remaining = 0;
    bool m_fixedOffset = false;
    uint32_t m_level = 0;
    uint64_t m_requestedAhead = 0;
    RefPtr<QtSftpStatus> m_failure;
    std::deque<RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Read>>> m_inFlight;
    std::vector<RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Read>>> m_pool;
  };

  // connector: how sessions reach the server (every start makes one
  // connection through it).
  explicit StrellKroSftp(RefPtr<Connector> connector);
  ~StrellKroSftp() override;

  RefPtrConst<QtStr> GetModuleName() const override;

  // --- paths and handles (StrellKroSftp.cpp) ------------------------------------
  // The remote path of a request path: root + path, the root for "" and "/",
  // the path without a root, "/" for neither.
  static RefPtr<QtStr> MapPath(SeqPtr<WCHAR> rootPath, SeqPtr<WCHAR> path);
  RefPtr<QtStr> MapPath(const RefPtrConst<QtStr>& path) const;
  // The record that the request's one handle names, meeting the lookup
  // flags; otherwise a failure record and a thrown InvalidHandle status.
  Handle* FindRequestHandle(const QtKroRequest& request, uint32_t flags);
  Handle* FindHandle(const QtKroRequest& request, const QtBytes* handle, uint32_t flags);
  // Gives the record its new handle and enters it; a value already in the
  // table ends the component (dirKind picks the text).
  Handle* InsertHandle(Handle* record, bool dirKind);
  // Erases (and destroys) the record of these handle bytes.
  void EraseHandle(const QtBytes& kroHandle);
  // Marks every record lost: their server handles belong to an ended session.
  void MarkHandlesLost();
  size_t HandleCount() const { return m_handles.size(); }

  static bool IsConnectionLost(const QtSftpStatus& status) { return KroSftpCode::IsLost(status); }

  // The open flags sent for the requested ones: with block advisory, the
  // block bits cut down to a combination the server's "supported2" data
  // allows (none without it); without, the flags as they are.
  static uint32_t ChooseBlockFlags(uint32_t flags, const SshClient::Sftp::Supported2* supported);

  // --- conversions (StrellKroSftp_Convert.cpp) ----------------------------------------
  static RefPtr<QtKroAttrs> ToKroAttrs(const QtSftpAttrs& attrs);
  // Cut down to what the session's version and the server can carry; the
  // flags left out are ORed into *unsupported when given.
  RefPtr<QtSftpAttrs> ToSftpAttrs(const QtKroAttrs& attrs, uint32_t* unsupported = nullptr) const {
    return ToSftpAttrs(attrs, m_sftpSession.GetRef(), unsupported);
  }
  static RefPtr<QtSftpAttrs> ToSftpAttrs(const QtKroAttrs& attrs, const SshClient::Sftp::Session& session,
                                         uint32_t* unsupported);
  static RefPtr<QtKroAcl> ToKroAcl(const QtSftpAcl* acl);
  static RefPtr<QtSftpAcl> ToSftpAcl(const QtKroAcl* acl);
  // A status of the server (or of the SSH client) as the file system's. A
  // lost connection, whether the server's end or the mount's giving up on
  // it, is a medium gone ("No media in drive.").
  static RefPtr<QtKroStatus> ToKroStatus(const QtSftpStatus& status);
  // Status 6 (no connection) with the mount's own reason, which
  // ToKroStatus keeps as the text. The mark is the object's class, never
  // its text: a server may send any text, this one's prefix among them.
  class OwnStatus : public QtSftpStatus {};
  static RefPtr<QtSftpStatus> NotConnectedStatus(SeqPtr<WCHAR> why);

  // --- blocking calls (StrellKroSftp_Calls.cpp) -------------------------------------------
  // Waits on the fiber until the operation's event is set; wakes for the
  // client's events too and logs them. checkClosing: a close order ends the
  // wait with KroCloseException. A wait that runs out (ReplyDeadline,
  // counted from `since`, the tick the operation went out, or from now
  // when 0) gives up on the connection and completes the operation too.
  void WaitForOp(uint32_t logCode, const LogTarget& logTarget, SshClient::Sftp::Op& op, HANDLE event,
                 bool checkClosing, uint64_t since = 0);
  template <class T>
  void WaitForOp(uint32_t logCode, const LogTarget& logTarget, SshClient::Sftp::DoneEvent<T>& op,
                 bool checkClosing) {
    WaitForOp(logCode, logTarget, op, op.GetEventHandle(), checkClosing);
  }
  template <class T>
  void WaitForOp(const QtKroRequest& request, SshClient::Sftp::DoneEvent<T>& op, bool checkClosing) {
    WaitForOp(LogCodeOf(request), request.m_outLog, op, op.GetEventHandle(), checkClosing);
  }
  template <class T>
  void SendAndWait(uint32_t logCode, const LogTarget& logTarget, const RefPtr<SshClient::Sftp::DoneEvent<T>>& op,
                   bool checkClosing) {
    Send(RefPtr<SshClient::Sftp::Op>(op));
    WaitForOp(logCode, logTarget, op.GetRef(), op->GetEventHandle(), checkClosing);
  }
  template <class T>
  void SendAndWait(const QtKroRequest& request, const RefPtr<SshClient::Sftp::DoneEvent<T>>& op, bool checkClosing) {
    SendAndWait(LogCodeOf(request), request.m_outLog, op, checkClosing);
  }
  // When a wait for replies that began at `since` runs out (0: never), as
  // the server's progress was last noted (NoteProgress): RequestTimeout
  // after the later of `since` and the last progress. Once the client's
  // input has ended, no later than kLeavingGraceMs after the later of
  // `since`, the input's end and the last byte or reply that came. Once
  // the client has gone, kLeavingGraceMs after the later of `since` and
  // its going, unless progress after that gives RequestTimeout (without
  // one, the grace) from then. A WRITE still waiting after the input's end
  // adds the time its data takes at kFloorBytes per RequestTimeout (at
  // most the limit) to the grace.
  static constexpr uint64_t kLeavingGraceMs = 2000;
  static constexpr uint64_t kDefaultRequestTimeoutMs = 60000;
  static constexpr uint64_t kFloorBytes = 8192;
  uint64_t ReplyDeadline(uint64_t since) const;
  // Whether the wait that began at `since` has run out (after noting the
  // server's progress); if so the mount gives up on the connection
  // (GiveUpConnection) and true.
  bool RanOut(uint64_t since, uint32_t logCode, const LogTarget& logTarget);
  // Gives up on the remote session and its connection: every request
  // queued or in flight completes with the SSH client's status 7 and the
  // reason, the open handles count as lost, the reason is recorded as the
  // client's end of the connection and the connection is stopped. The
  // request being served does not connect anew; the next one does.
  void GiveUpConnection(uint32_t logCode, const LogTarget& logTarget);
  // Records the reason as the client's end of the connection, then stops
  // and lets go of the connection.
  void StopConnectionWith(SeqPtr<WCHAR> reason);
  // The wait objects and time limit of an idle provider with replies
  // outstanding: the client's leaving, and the limit of the oldest wait.
  void WatchOutstanding(uint64_t since);
  // Yields the fiber until one of the events (null ones left out) or one
  // of the client's leaving events not yet set is set, the tick `until` has
  // come (0: no time limit) or, when closable, a close order arrives (then
  // KroCloseException).
  void YieldForEvents(HANDLE first, HANDLE second, bool closable, uint64_t until = 0);
  // Sends the operation through the current session without waiting.
  void Send(const RefPtr<SshClient::Sftp::Op>& op);
  // Sends and waits; after a lost connection (6 or 7) starts a new session
  // and sends once more when retry is allowed. The status of the last try;
  // null when its reply was of another kind (an extended reply, say).
  template <class T>
  RefPtr<QtSftpStatus> SendWithRetry(uint32_t logCode, const LogTarget& logTarget,
                                     const RefPtr<SshClient::Sftp::DoneEvent<T>>& op, bool retryAllowed,
                                     bool checkClosing) {
    return SendWithRetryOp(logCode, logTarget, RefPtr<SshClient::Sftp::Op>(op), op->GetEventHandle(), retryAllowed,
                           checkClosing);
  }
  RefPtr<QtSftpStatus> SendWithRetryOp(uint32_t logCode, const LogTarget& logTarget,
                                       const RefPtr<SshClient::Sftp::Op>& op, HANDLE event,
                                       bool retryAllowed, bool checkClosing);
  // Serves a request whose reply is a status: the answer and its record
  // (path for the records). True on success.
  template <class T>
  bool DoStatusRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path,
                       const RefPtr<SshClient::Sftp::DoneEvent<T>>& op, bool retryAllowed) {
    return AnswerStatusRequest(request, path,
                               SendWithRetry(LogCodeOf(request), request.m_outLog, op, retryAllowed, true));
  }
  // A null status (a reply of another kind) fails with OpUnsuccessful.
  bool AnswerStatusRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path,
                           const RefPtr<QtSftpStatus>& status);
  // The status of a finished operation's reply, or null.
  static RefPtr<QtSftpStatus> ReplyStatus(const SshClient::Sftp::Op& op);
  // The status that stands for a reply of the wrong kind.
  static RefPtr<QtSftpStatus> UnexpectedReplyStatus();
  // A status of this provider's own making (code and text, in English).
  static RefPtr<QtSftpStatus> StatusWith(uint32_t code, SeqPtr<WCHAR> text);

  // The request's log code, and the failure record every handler writes:
  // drains the client's events, then ForRequestFailure with the path, the
  // translated code and the server's status.
  static uint32_t LogCodeOf(const QtKroRequest& request);
  // The paths of a record that names one path (none for null).
  static KroRequestPaths PathsOf(const RefPtrConst<QtStr>& path);
  void LogRequestFailure(const QtKroRequest& request, const RefPtrConst<QtStr>& path, uint32_t kroCode,
                         const QtSftpStatus* sftpStatus);
  // Answers with the translated status after LogRequestFailure.
  void FailRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path, const QtSftpStatus& status);
  // Drains, then ForRequestSuccess with the path and answers status Ok.
  void SucceedRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path);

  // --- confinement to the root path on the server (StrellKroSftp_Confine.cpp) -----------------
  // What a check looks at: the path itself with its last name followed
  // (Path), the path's folder (Folder), or a name a request may make
  // (Name: the path, its last name's LSTAT and, in the same flight, its
  // folder's resolution, which alone lets a missing name count as inside).
  using Scope = KroSftpCheck::Scope;
  // A check on its way, one flight: the REALPATH of its target and, until
  // the session's server is proven to resolve links, the LSTAT of each name
  // from below the root path down (names); on a session where it is, the
  // LSTAT of the last name alone where the scope asks for it (lastOnly).
  // Empty where no check is needed.
  struct PathCheck {
    RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::RealPath>> realPath;
    // Name: the folder's REALPATH (none where the folder is the root).
    RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::RealPath>> folderPath;
    std::vector<RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::LStat>>> names;
    std::vector<RefPtr<QtStr>> namePaths;  // the path each LSTAT of names asked for
    RefPtr<QtStr> path;    // what was checked
    uint64_t session;      // the session it went out on (its number)
    Scope scope;
    bool lastOnly;
    // It went out in a proven server's form: no LSTAT of every name.
    bool sentProven;
    // Why the path is refused without asking (a ".." on a session whose
    // server is not proven to resolve links; text that is no UTF-8).
    SeqPtr<WCHAR> refused;
    PathCheck() : session(0), scope(Scope::Path), lastOnly(false), sentProven(false) {}
    explicit operator bool() const { return realPath || !names.empty() || !refused.empty(); }
  };
  // What a check found: the path inside, outside, or no usable resolution.
  using Verdict = KroSftpCheck::Verdict;
  struct CheckOutcome {
    Verdict verdict = Verdict::Inside;
    // The last name is not there: the REALPATH failed for a missing name,
    // or the last name's LSTAT found nothing.
    bool missing = false;
    // What the server resolved (the path itself where a missing name's
    // folder said inside); empty where it resolved nothing.
    basic_ncstring<WCHAR> resolved;
    // The server's failure behind an Unresolved verdict (a lost connection
    // first); null where it gave none (a reply without a usable name, a
    // link not resolved).
    RefPtr<QtSftpStatus> failure;
    // Why an Unresolved verdict, where more can be said than that the path
    // does not resolve.
    SeqPtr<WCHAR> why;
    // The last name's own LSTAT, where it went along: its attributes, else
    // its status.
    RefPtr<QtSftpAttrs> lastAttrs;
    RefPtr<QtSftpStatus> lastStatus;
    // A link met below the root path that must face the proof of the
    // server's ways before the check can be judged.
    RefPtr<QtStr> proveLink;
  };
  // A path whose resolution on the server (links followed) leaves the
  // root path is refused: its failure record, then PermissionDenied. A
  // path that does not resolve is not served: its record, then the
  // check's own failure. Every request checks its own path; no resolution
  // is kept for a later one.
  // SendCheck sends the check of `path` in `scope` without waiting, to
  // travel just ahead of a request (or just behind the one that made the
  // name); AwaitCheck waits for it (closable: a close order may cut the
  // wait short) and judges it, proving the server's ways with the first
  // link met below the root where that is still open (none: Inside).
  // Confine sends and awaits, and refuses what is not inside (requests
  // that change something wait so); in the Name scope a name that is not
  // there passes where its folder resolves inside (missing: the request
  // must make the name without following it).
  // FinishConfine awaits a check sent ahead of a request and refuses a
  // path that leads outside, or a request that succeeded where nothing
  // resolved, closing the server's handle the request opened (when
  // given); a second check sent right behind the request (behind) must
  // say inside as well; it gives what the last check it awaited found
  // (the path as the server resolves it). FinishMadeConfine does the same after an
  // exclusive create (its name checked and waited for before) or a new
  // folder (its folder so) with the made name's check sent behind; what was made where it
  // did not say inside is closed and logged, never removed (inner: the
  // folders made inside the made one, deepest first; null for a file).
  // ConfineOrAbsent is Confine in the Name scope for a request that
  // follows its name even where it makes it: true where the LSTAT finds
  // nothing there; a name that does not resolve must not be there at all
  // (no link to nothing); on a mount with nothing outside it sends nothing
  // and says false. Refuse refuses by what a check found that is not
  // Inside (why: the text where the check gives none); RefuseLinkToNothing
  // a name that is there and resolves to nothing (Confine in the Name scope
  // refuses such a name so; an open refuses so a name an exclusive create
  // finds there and the LSTAT right behind it finds missing).
  PathCheck SendCheck(const QtKroRequest& request, const RefPtr<QtStr>& path, Scope scope = Scope::Path);
  CheckOutcome AwaitCheck(const QtKroRequest& request, const PathCheck& check, bool closable = true);
  CheckOutcome Confine(const QtKroRequest& request, const RefPtr<QtStr>& path, Scope scope = Scope::Path);
  // The check of target (a path, or a folder for Scope::Folder), sent and
  // awaited, refusing nothing: Inside, resolving nothing, where the mount
  // confines nothing or target is the root path or above it.
  CheckOutcome CheckOf(const QtKroRequest& request, SeqPtr<WCHAR> target, Scope scope);
  bool ConfineOrAbsent(const QtKroRequest& request, const RefPtr<QtStr>& path);
  CheckOutcome FinishConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                     const PathCheck& op, bool succeeded,
                     const RefPtr<QtBytes>& serverHandle = RefPtr<QtBytes>(),
                     const PathCheck& behind = {});
  // The check of a name a request removes, renames or replaces: the name
  // itself (the Name scope). A name there that does not resolve inside (a
  // link out, or to nothing) is served only where its folder resolves
  // inside and the server is shown to act on a link itself (ActsOnLinks);
  // refused otherwise. Gives the check's outcome, with the name's LSTAT.
  CheckOutcome ConfineLastName(const QtKroRequest& request, const RefPtr<QtStr>& path);
  // The refusal of a link whose text leads out of the root from where it
  // would stand (link), with the other path of the request; the record
  // names the two as the request does (a rename's old and new path, a
  // link's new link and existing path).
  [[noreturn]] void RefuseLinkText(const QtKroRequest& request, const RefPtr<QtStr>& link,
                                   const RefPtr<QtStr>& other);
  // Where source is a link (its LSTAT: sourceAttrs) on a mount with a root
  // path, its relative text read from the folder of dest (destKro: the
  // mount's path of it; destFolder: that folder's check where it was
  // made, else made here and handed back in folderOut where given) must
  // stay beneath the root: refused otherwise (a link renamed or linked
  // into a shallower folder). True where source is such a link.
  bool RefuseLinkTextMoved(const QtKroRequest& request, const RefPtr<QtStr>& source,
                           const RefPtr<QtSftpAttrs>& sourceAttrs, const RefPtrConst<QtStr>& destKro,
                           const RefPtr<QtStr>& dest, const CheckOutcome* destFolder,
                           CheckOutcome* folderOut = nullptr);
  // What landed at newPath from a rename of a link, read back right behind
  // the RENAME (its READLINK and LSTAT): a link whose text, read from its
  // new folder (folder: that folder's check, where one was made ahead),
  // leads out of the root, or whose text cannot be read, is taken back
  // (TakeBack: under its old name where that is free, else left aside,
  // logged), and the rename is refused.
  void JudgeMovedLink(const QtKroRequest& request, const RefPtr<QtStr>& oldPath, const RefPtr<QtStr>& newPath,
                      const RefPtrConst<QtStr>& destKro, const SshClient::Sftp::ReadLink& text,
                      const SshClient::Sftp::LStat& kind, const CheckOutcome* folder);
  // Whether what stands at newPath (its READLINK and LSTAT) is a link that
  // leads out of the root from its folder, as JudgeMovedLink asks.
  bool MovedLinkLeadsOut(const QtKroRequest& request, const RefPtr<QtStr>& newPath, const RefPtrConst<QtStr>& destKro,
                         const SshClient::Sftp::ReadLink& text, const SshClient::Sftp::LStat& kind,
                         const CheckOutcome* folder);
  // What a request made, for its record where a check did not say inside.
  enum class MadeKind : uint8_t { File, Folder, Link };
  void FinishMadeConfine(const QtKroRequest& request, const RefPtr<QtStr>& path,
                         const PathCheck& madeCheck, bool made,
                         const RefPtr<QtBytes>& serverHandle, const std::vector<RefPtr<QtStr>>* inner,
                         MadeKind kind = MadeKind::File);
  [[noreturn]] void Refuse(const QtKroRequest& request, const RefPtr<QtStr>& path, const CheckOutcome& o,
                           SeqPtr<WCHAR> why = u"The path does not resolve on the server.");
  [[noreturn]] void RefuseLinkToNothing(const QtKroRequest& request, const RefPtr<QtStr>& path);
  // A request that only reads by path, between two checks of that path
  // (its folder where `folder`) in one flight: the check just ahead of it
  // and once more right behind it, so that a name swapped for a link once,
  // just before or just after the request, is seen by one of them. Waits
  // for the request; the caller hands both checks to FinishConfine, whose
  // answer counts only where both say inside.
  // An LSTAT answers for the name itself only on a server whose LSTAT acts
  // on a link; one that follows it answers with what lies at the link's
  // end, which no link shows. So the path's own checks (as a STAT's) go
  // along an LSTAT's folder checks, and an answer that is no link is
  // judged by them (Answered); a link's answer by its folder's.
  struct CheckedFlight {
    PathCheck ahead, behind;
    PathCheck followedAhead, followedBehind;
    // The checks that judge the answer (null: it failed).
    void Answered(const QtSftpAttrs* answer);
  };
  template <class T>
  CheckedFlight SendChecked(const QtKroRequest& request, const RefPtr<QtStr>& path, bool folder,
                            const RefPtr<SshClient::Sftp::DoneEvent<T>>& op) {
    CheckedFlight flight;
    const Scope scope = folder ? Scope::Folder : Scope::Path;
    const bool followed = folder && std::is_same_v<T, SshClient::Sftp::LStat>;
    flight.ahead = SendCheck(request, path, scope);
    if (followed) flight.followedAhead = SendCheck(request, path, Scope::Path);
    Send(RefPtr<SshClient::Sftp::Op>(op));
    if (flight.ahead) flight.behind = SendCheck(request, path, scope);
    if (flight.followedAhead) flight.followedBehind = SendCheck(request, path, Scope::Path);
    WaitForOp(request, op.GetRef(), true);
    return flight;
  }

  // --- the client's events (the event-log sink) ------------------------------------------------
  // False once the client has stopped.
  bool DrainClientLogs(uint32_t startCode, const LogTarget& logTarget, std::vector<RefPtr<SshClient::Log>>* collector,
                       bool failure);
  bool DrainClientLogsFor(const QtKroRequest& request);

  // One record of code summaryCode that gathers the events.
  void LogClientSummary(uint32_t summaryCode, uint32_t startCode, const LogTarget& logTarget,
                        const std::vector<RefPtr<SshClient::Log>>& events, bool failure);

  // --- session start (StrellKroSftp_Start.cpp) -------------------------------------------------
  // Makes a new connection and SFTP session and waits for the server's
  // version; true when the session runs (and the root check has run).
  bool SftpStart(uint32_t startCode, const LogTarget& logTarget);
  bool SftpStartFor(const QtKroRequest& request);
  // The record of why the current session's channel ended, once; false
  // when it has ended.
  bool LogChannelEnd(uint32_t startCode, const LogTarget& logTarget);
  // SftpStart's connection, session start and wait; the collected events
  // feed the summary of a failed start.
  bool StartSession(uint32_t startCode, const LogTarget& logTarget, std::vector<RefPtr<SshClient::Log>>& collected);
  // Gives up a connection whose server let a step run out of time: records
  // why (as the client's end of the connection), stops it and returns
  // false.
  bool EndStalledConnection(uint32_t startCode, const LogTarget& logTarget,
                            std::vector<RefPtr<SshClient::Log>>& collected);
  // Whether the client of the session this mount serves has gone (the
  // server dropped its session, KroLogPort.h): a connection is then
  // neither made nor waited for any more.
  bool ClientGone() const;
  // Whether it has gone or its input has ended: waits on the server then
  // get the leaving grace.
  bool ClientLeaving() const;
  // Ends a start without a connection: the reason is recorded as the
  // client's end of the connection would be. Returns false.
  bool EndStartWith(uint32_t startCode, const LogTarget& logTarget, std::vector<RefPtr<SshClient::Log>>& collected,
                    SeqPtr<WCHAR> reason);
  void CheckRootDir(uint32_t startCode, const LogTarget& logTarget);
  // Asks a server that offers "limits@openssh.com" for its largest READ and
  // WRITE, which then size the I/O.
  void AskLimits(uint32_t startCode, const LogTarget& logTarget);
  void LogConnectionParams(uint32_t startCode, const LogTarget& logTarget);

  // The connection parameters still to be written: set by the event sink
  // when a newer server version, host key or key exchange differs from the
  // saved one.
  using SessionStartRecord = KroSftpSessionStartRecord;
  SessionStartRecord m_sessionStartRecord;

  // --- settings (StrellKroSftp_Settings.cpp) --------------------------------------------------
  bool ReadConnectSettings(const QtNameValueTree& tree, SshClient::Settings& settings, const LogTarget& logTarget);
  bool ReadSshSettings(const QtNameValueTree& tree, SshClient::Settings& settings, const LogTarget& logTarget);
  bool ReadSftpSettings(const QtNameValueTree& tree, const LogTarget& logTarget);
  // The Ssh group's keys (also those of an SSH jump proxy, named by name
  // in the warnings).
  bool ReadSshGroup(const QtNameValueTree& group, SeqPtr<WCHAR> name, SshClient::Settings& settings,
                    const LogTarget& logTarget);
  void ReadAuthMethods(const QtNameValueTree& group, SeqPtr<WCHAR> name, SshClient::Settings& settings,
                       const LogTarget& logTarget);
  void LogSettingsFatal(const LogTarget& logTarget, SeqPtr<WCHAR> text);
  void LogSettingsIssue(const LogTarget& logTarget, SeqPtr<WCHAR> text);

  // --- state -------------------------------------------------------------------------------------
  const RefPtr<SshClient::Sftp::Session>& GetSession() const { return m_sftpSession; }
  uint32_t GetMaxIoSize() const { return m_maxIoSize; }
  // The client settings the mount settings made (null before the init).
  const RefPtr<SshClient::Settings>& GetClientSettings() const { return m_clientSettings; }

  // After the server refused a login, the mount does not log in again with
  // the same credentials before the back-off has passed (it doubles from
  // kFirstLoginBackoffMs up to kMaxLoginBackoffMs while the refusals go on,
  // and ends with a login that succeeds): accounts that lock after a few
  // failures stay usable. Starts in between fail at once.
  static constexpr uint64_t kFirstLoginBackoffMs = 5000;
  static constexpr uint64_t kMaxLoginBackoffMs = 300000;
  uint64_t m_loginBackoffMs = 0;
  uint64_t m_loginRetryTick = 0;
  // Next back-off after a refused login.
  static uint64_t NextLoginBackoff(uint64_t current) {
    return current == 0 ? kFirstLoginBackoffMs : current >= kMaxLoginBackoffMs / 2 ? kMaxLoginBackoffMs : 2 * current;
  }

  // The log port of the client's session, from the init, and the events the
  // server sets once that client has gone and once its input has ended
  // (null when the port is not a session's). The client's session ends
  // once; the remote session (m_sftpSession) is made anew after a lost
  // connection.
  LogTarget m_sessionLog;
  HANDLE m_clientGoneEvent = nullptr;
  HANDLE m_clientInputEndedEvent = nullptr;

  // Connect settings: the time each step of making a connection may take
  // ("PhaseTimeout", whole seconds from 1 to kMaxPhaseTimeoutSeconds).
  static constexpr uint64_t kMaxPhaseTimeoutSeconds = 3600;
  uint64_t m_phaseTimeoutMs = 30000;
  // Sftp settings: how long the server may leave a request without any
  // byte of a reply ("RequestTimeout", whole seconds up to
  // kMaxRequestTimeoutSeconds; 0 for no limit).
  static constexpr uint64_t kMaxRequestTimeoutSeconds = 3600;
  uint64_t m_requestTimeoutMs = kDefaultRequestTimeoutMs;

  // Sftp settings.
  bool m_logInOnInit = true;
  uint8_t m_emulateCheckFileMode = 1;  // 0 Always, 1 AsFallback, 2 Never
  uint8_t m_emulateTextMode = 1;       // 0 Always, 1 IfNeeded
  basic_ncstring<char> m_emulateTextNewline;  // empty: Auto
  bool m_emulateTextSeek = true;
  bool m_nativeTextSeek = true;
  uint8_t m_dirHandleMisuse = 2;  // 0 FailImmediately, 1 ForwardAsIs, 2 ReplaceWithPathOp
  uint32_t m_readPipelineLevel = 5;
  uint32_t m_listPipelineLevel = 5;
  uint32_t m_realPathStatFlags = 1;

  // Bounds of one batch of reads or writes out at once.
  uint32_t m_maxBatchOps = 64;
  uint64_t m_maxBatchBytes = 16u << 20;

  bool m_emulateText = false;
  basic_ncstring<char> m_serverNewline;
  bool m_channelEndLogged = false;
  bool m_clientStopped = false;
  bool m_startFailed = false;
  // Why the last start failed (empty while it did not), for the requests
  // it fails: their status stays "no media", the text says why.
  // m_startEndReason: the reason the mount ended the last start with.
  basic_ncstring<WCHAR> StartFailure() const;
  basic_ncstring<WCHAR> m_startEndReason;

 protected:
  bool HandleInit(const QtKroInit& init) override;
  void HandleDestroy() override;
  // Every handler ends by writing the connection parameters of a session
  // that started while it ran.
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;

  KRO_DISPATCHER_HANDLERS(, override)

  // Open, close and the clean-up (StrellKroSftp_Open.cpp).
  void FailOpen(const QtKroRequest& request, const RefPtr<QtStr>& remotePath, uint32_t flagsSent,
                const QtSftpStatus& status);
  // One OPEN of an open request, the way it goes out: as asked (the STAT
  // beside it tells whether it made the file), as a new file (exclusive),
  // or of an existing file (never truncating it). Each waits for the check
  // its way needs unless checked (the caller's has just been answered),
  // sends the check behind, and refuses what either sees outside; a failed
  // OPEN leaves its status.
  struct OpenTry {
    RefPtr<QtSftpHandle> handle;
    RefPtr<QtSftpStatus> status;
    RefPtr<QtSftpAttrs> existing;  // the STAT's, where one went along
    uint32_t flagsSent = 0;
    bool created = false;
  };
  // One OPEN as it goes out, and what its caller knows already.
  struct OpenStep {
    RefPtr<QtStr> path;
    uint32_t access = 0;
    uint32_t flags = 0;  // as sent (StepFlags)
    RefPtr<QtSftpAttrs> attrs;
    OpenWay way = OpenWay::AsAsked;
    // The caller's waited check of the path has just been answered.
    bool checked = false;
    // The open only reads an existing file: the check sent along with the
    // OPEN is its only one ahead (nothing waits for a check first).
    bool onlyReads = false;
    // An existing file opened in place of an open that keeps the data: a
    // STAT goes along for the file's start size.
    bool wantsStartSize = false;
  };
  OpenTry OpenOnce(const QtKroRequest& request, const OpenStep& step);
  // The LSTAT of a name that an open may make, with the name's check
  // (Confine in the Name scope) in the same round trip: true where it
  // is missing.
  bool NameMissing(const QtKroRequest& request, const RefPtr<QtStr>& path);
  // The flags one step of an open sends: a new file only (exclusive), an
  // existing file only, or (the last step of a confined open) open or
  // create without truncating; as asked otherwise.
  static uint32_t StepFlags(uint32_t flags, OpenWay way, bool confined);
  // Sets the attributes of an opened file (its size among them) through
  // its handle, and reads the size back with an FSTAT in the same flight:
  // a server that acknowledges a size it did not set fails. The failure,
  // or null.
  RefPtr<QtSftpStatus> ChangeOpened(const QtKroRequest& request, const RefPtr<QtBytes>& handle,
                                    const RefPtr<QtSftpAttrs>& attrs);
  RefPtr<QtSftpStatus> TruncateOpened(const QtKroRequest& request, const RefPtr<QtBytes>& handle);
  // Opens an existing file for changing it (never truncating, never making
  // it) with the checks ahead of and behind the OPEN, after the caller's
  // own check of the path: the open, or its failure in status. With read
  // access alone it opens as a read does (the checks in the OPEN's flight
  // are its only ones).
  OpenTry OpenToChange(const QtKroRequest& request, const RefPtr<QtStr>& path, uint32_t access);
  // Closes a file opened to change it and waits for the CLOSE; its failure,
  // or null.
  RefPtr<QtSftpStatus> CloseChanged(const QtKroRequest& request, const RefPtr<QtBytes>& handle);
  // SETSTAT by path on a mount with an outside: the file is opened (never
  // by a path another writer swapped out between the checks and the open)
  // and changed through its handle. The failure, or null.
  RefPtr<QtSftpStatus> SetStatThroughHandle(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                            const RefPtr<QtSftpAttrs>& attrs);
  // A copy on a mount with an outside: both files opened and checked (the
  // target made as a new file where makeNew, never overwriting), the data
  // moved with copy-data; an existing target takes the source's size
  // through its handle first, a new one only the bytes copied. made: in,
  // the target is a file an earlier try of this copy made (opened as it
  // stands, never made anew, and emptied first); out, this copy made the
  // target. The failure, or null.
  RefPtr<QtSftpStatus> CopyThroughHandles(const QtKroRequest& request, const RefPtr<QtStr>& src,
                                          const RefPtr<QtStr>& dst, bool makeNew, bool& made);
  // Ends a file handle for the client's close: the held text byte, the
  // final size, the CLOSE and the records. The failure of the last write
  // or the close of a file that was changed, else null.
  RefPtr<QtSftpStatus> FinishFile(const QtKroRequest& request, FileHandle& file);
  void DeleteIncompleteUpload(const LogTarget& logTarget, const RefPtr<QtStr>& remotePath, bool internal);
  void CloseAtShutdown(Handle& record);
  void WaitPendingCloses();
  // A file that was only read is answered at its close at once: its FSTAT
  // (the final size) and CLOSE go out, the client has its answer without
  // waiting for them, and the close's records follow once the FSTAT reply
  // is in. Each record the provider sends first writes those of the files
  // closed before it, so the records keep the order of the requests.
  struct ClosedFile {
    RefPtrConst<QtKroRequest> request;
    RefPtr<QtStr> remotePath;
    TransferStats stats;
    LogTarget logTarget;
    bool internal = false;
    RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::FStat>> fstat;
    uint64_t sentTick = 0;  // when the FSTAT went out
  };
  // Whether the close of this file is answered before its FSTAT is in.
  bool AnswersCloseAtOnce(const FileHandle& file) const;
  bool WantsTransferEnd(const FileHandle& file) const;
  void CloseAtOnce(const RefPtrConst<QtKroRequest>& request, FileHandle& file);
  // Writes the records of the closed files whose final size is in, oldest
  // first; with wait, of all of them (waiting for each FSTAT in turn).
  void FinishClosedFiles(bool wait);
  void FinishClosedFile(ClosedFile& file);
  // The provider's records: those of earlier closes go first.
  void SendLog(const LogTarget& logPort, bool internal, const KroLog& log) {
    if (!m_closedFiles.empty()) FinishClosedFiles(true);
    StrellKro::SendLog(logPort, internal, log);
  }
  void SendLog(const QtKroRequest& request, const KroLog& log) {
    if (!m_closedFiles.empty()) FinishClosedFiles(true);
    StrellKro::SendLog(request, log);
  }
  // The record of what a request left on the server (made where no check
  // said inside, or what a probe or a take-back could not remove): sent as
  // the client's own also under an internal request, whose records count
  // as every operation's (a compound request's temporary file is left as
  // a put's file is), so that it keeps a failure's weight.
  void SendLeftLog(const QtKroRequest& request, const KroLog& log) { SendLog(request.m_outLog, false, log); }

  // Reads and writes (StrellKroSftp_Io.cpp).
  // The plain paths of a binary file: the READ (or the WRITE pieces) go
  // out at once and the request joins the I/O in flight; the handler
  // returns, so the reads (or writes) of this file that arrive meanwhile go
  // out behind it. Each is answered from its own replies, in the order the
  // requests came, by HandleTriggers (after every wake-up) or by the drain
  // that any other request waits for first.
  struct PendingIo {
    RefPtrConst<QtKroRequest> request;
    FileHandle* file = nullptr;
    uint64_t logicalOffset = 0;
    uint64_t length = 0;  // read: as asked (cut to kMaxReadLength); write: its size
    RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Read>> read;
    std::vector<RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Write>>> pieces;
    uint64_t released = 0;  // pieces no longer counted as in flight
    uint64_t sentTick = 0;  // when its operations went out
  };
  void HandleTriggers() override;
  // Whether the request is a read (or write) of the file whose reads (or
  // writes) are in flight, served the plain way.
  bool ContinuesPendingIo(const QtKroRequest& request) const;
  void StartRead(const QtKroRequest& request, FileHandle& file);
  // A READ operation: one kept from an answered read, else a new one.
  RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Read>> TakeFreeRead();
  void StartWrite(const QtKroRequest& request, FileHandle& file);
  // Answers the requests in flight whose replies are all in, oldest first;
  // true when one was answered.
  bool AnswerReadyIo();
  void AnswerIo(PendingIo& io);
  // Waits for the oldest request in flight and answers what is in.
  void WaitOldestIo();
  // Answers every request in flight.
  void DrainPendingIo();
  // Waits until one more operation of length bytes may go out.
  void ReserveIo(uint64_t length, PendingIo* building);
  void ReadPipelined(const QtKroRequest& request, FileHandle& file);
  // The answers and records of one read or write.
  void LogRead(const QtKroRequest& request, const FileHandle& file, uint64_t offset, uint64_t length,
               uint64_t bytesRead, bool eof, const QtSftpStatus* failure, uint32_t kroCode);
  void AnswerRead(const QtKroRequest& request, FileHandle& file, uint64_t offset, uint64_t length,
                  const RefPtr<QtBytes>& bytes, bool eof, const QtSftpStatus* failure);
  void AnswerWrite(const QtKroRequest& request, FileHandle& file, uint64_t offset, uint64_t size, uint64_t written,
                   const QtSftpStatus* failure);
  // Text files whose newline the provider converts (the text-mode file).
  void HandleRead_TextConvert(const QtKroRequest& request, FileHandle& file);
  void HandleWrite_TextConvert(const QtKroRequest& request, FileHandle& file);

  // Text seek (StrellKroSftp_Text.cpp): its failure record (the server's
  // status, else the message as result), and the end of a text direction
  // before a seek (a held CR written, the text state gone); false when the
  // held CR could not be written (the request is then answered).
  void FailTextSeek(const QtKroRequest& request, const FileHandle& file, uint32_t code, SeqPtr<WCHAR> message,
                    const QtSftpStatus* status);
  bool EndTextDirection(const QtKroRequest& request, FileHandle& file);

  // Check-file (StrellKroSftp_CheckFile.cpp): the server's reply or status,
  // an extension that cannot serve (fall back or fail), the fall-back
  // record, local hashing and its callbacks.
  struct CheckFileJob;
  void CheckFileRemoteReply(const CheckFileJob& job, const SshClient::Sftp::Extended& op, const QtSftpAttrs* attrs);
  void CheckFileRemoteStatus(const CheckFileJob& job, const QtSftpStatus& status);
  void CheckFileUnavailable(const CheckFileJob& job, uint32_t code, SeqPtr<WCHAR> reason);
  void LogCheckFileFallback(const CheckFileJob& job, const QtSftpStatus* status, SeqPtr<WCHAR> reason);
  void CheckFileLocal(const CheckFileJob& job);
  // Hashes through the job's handle (the server's check-file-handle, or
  // locally where the setting says so or the server offers none).
  void CheckFileOf(const CheckFileJob& job);
  // Opens the job's path as a read opens it, hashes through that handle
  // (locally where `local`) and closes it.
  void CheckFileOpened(const CheckFileJob& job, bool local);
  // A server that hashes only by path: check-file-name between two checks.
  void CheckFileByPath(const CheckFileJob& job);
  KroCheckFile::Param CheckFileParam(const CheckFileJob& job, ReadPipeline* pipeline);
  // The next block of a pipelined range (a hash or a line scan); false at
  // its end. A failed read is logged for the request with path and thrown
  // as its translated status.
  bool NextBlock(ReadPipeline& pipeline, const QtKroRequest& request, const RefPtr<QtStr>& path,
                 RefPtr<QtBytes>& block);

  // Status and directories (StrellKroSftp_Dir.cpp).
  // The lookup flags of a stat or set-stat by handle (DirHandleMisuse).
  uint32_t DirHandleMisuseFlags() const;
  // The required-type check of SetStat, Rename and Link: a STAT of path,
  // its records, and a thrown status when the type does not fit (100) or
  // cannot be learnt. tries: the tries left, one used by a restart.
  void CheckRequiredType(const QtKroRequest& request, const RefPtr<QtStr>& path, uint32_t reqPathType,
                         const RefPtr<QtStr>& newPath, SeqPtr<WCHAR> noTypeText, uint32_t& tries);
  void AddDotEntries(DirHandle& dir);
  // Takes one READDIR reply into the listing state; entries whose names
  // are no valid file names are left out with a record for the request.
  void CollectReadDir(const QtKroRequest& request, DirHandle& dir,
                      SshClient::Sftp::DoneEvent<SshClient::Sftp::ReadDir>& op);
  // Server extensions (StrellKroSftp_Ext.cpp): the answer to an extension
  // the server did not announce, and the failure of a space or statvfs
  // request (null status: an unreadable reply).
  void AnswerNotAvailable(const QtKroRequest& request, const KroRequestPaths& paths);
  // Whether a relative link text, read from the folder of the mount path
  // linkPath, stays beneath the mount's root (always, without a root path).
  // folderResolved: where the server resolves that folder, where a check
  // told (its depth below the resolved root counts then, not the path's).
  bool RelativeTextStaysInside(SeqPtr<WCHAR> linkPath, SeqPtr<WCHAR> text,
                               SeqPtr<WCHAR> folderResolved = SeqPtr<WCHAR>()) const;
  // Failure answers: the record of the request's two paths, or of the
  // items that parameters writes, then the translated status.
  void FailRequest(const QtKroRequest& request, const KroRequestPaths& paths, const QtSftpStatus& status);
  void FailWithRecord(const QtKroRequest& request, const std::function<void(KroLog&)>& parameters,
                      const QtSftpStatus& status);
  void FailExtensionReply(const QtKroRequest& request, const RefPtr<QtStr>& path, const RefPtr<QtSftpStatus>& status,
                          SeqPtr<WCHAR> sftpOp);

  // The handle table, ordered by the bytes of the handle.
  std::map<SeqPtr<unsigned char>, Handle*, KroHandleLess> m_handles;

  RefPtr<SshClient::Settings> m_clientSettings;
  RefPtr<Connector> m_connector;
  RefPtr<Connection> m_connection;
  RefPtr<SshClient::Sftp::Session> m_sftpSession;
  // The sessions made so far: the number of the current one.
  uint64_t m_sessionNumber = 0;
  // A new, unstarted session in place of the current one, with its number.
  void NewSftpSession() {
    m_sftpSession = RefPtr<SshClient::Sftp::Session>(new SshClient::Sftp::Session);
    ++m_sessionNumber;
  }
  RefPtr<SshLogger> m_logger;
  uint32_t m_maxIoSize = 0;

  // Symbolic links (StrellKroSftp_Symlink.cpp). MakeSymlink sends the
  // request that makes the link at the server path link with the text
  // target, its two paths in the order the server is shown to read them,
  // and reads link back in the same flight: the status to answer, a
  // failure where the server's order is not shown or no link with that
  // text stands at link. The order is learnt once per session (m_symlinkOrder,
  // a KroSftpExt::LinkOrder, cleared by every session start): from what
  // the VERSION states, else from a link made and removed in the folder
  // the link goes to (ProveSymlinkOrder; null where it was learnt, else
  // the status of its failure).
  RefPtr<QtSftpStatus> MakeSymlink(const QtKroRequest& request, const RefPtr<QtStr>& link,
                                   const RefPtr<QtStr>& target);
  // Where neither name read back the other, both are removed (what could
  // not be is logged) and the order stays not shown for the session.
  RefPtr<QtSftpStatus> ProveSymlinkOrder(const QtKroRequest& request, const RefPtr<QtStr>& link);
  static RefPtr<QtSftpStatus> OrderNotShown();
  // The SYMLINK request for link with the text target, in the order learnt.
  RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Symlink>> SymlinkOp(const RefPtr<QtStr>& link,
                                                                         const RefPtr<QtStr>& target) const;
  // Whether the server answers READLINK of a link with a relative text as
  // that text composed onto the link's folder as asked, shown once a
  // session (m_readLinkComposes, cleared by every session start) by a link
  // made in link's folder and moved into a new folder there.
  void ProveReadLinkComposes(const QtKroRequest& request, const RefPtr<QtStr>& link);
  // The order of SYMLINK's paths learnt (LearnSymlinkOrder: null where it
  // is known, else the failure to answer).
  RefPtr<QtSftpStatus> LearnSymlinkOrder(const QtKroRequest& request, const RefPtr<QtStr>& link);
  // Whether the server's RMDIR, RENAME and REMOVE act on a link itself
  // rather than where it leads, shown once a session (m_actsOnLinks: 0 not
  // asked, 1 shown, 2 not shown) by links made and removed in the folder
  // of path, which is inside.
  bool ActsOnLinks(const QtKroRequest& request, const RefPtr<QtStr>& path);
  void LogActsOnLinks(const QtKroRequest& request, const RefPtr<QtStr>& path, bool shown);
  // Records at the default level what a probe (or a take-back) made or
  // moved on the server and could not remove (what, where, and the
  // server's status if any).
  void LogProbeLeft(const QtKroRequest& request, const char16_t* what, SeqPtr<WCHAR> path,
                    const QtSftpStatus* status = nullptr);
  // The check of a link's folder sent right behind the request that made
  // it (names: the names the link may stand under, in that folder): where
  // it does not say inside, the link was made outside, through a folder
  // swapped for a link since its check ahead: logged where it stands (the
  // folder as the check saw it, and its name), left there, and the
  // request refused. Gives the check's outcome (the folder as the server
  // resolved it).
  CheckOutcome FinishLinkMade(const QtKroRequest& request, const std::vector<RefPtr<QtStr>>& names,
                              const PathCheck& behind, bool made);
  // Whether `stored`, the text the server keeps for a link at `link` asked
  // to lead to `target` (a path from the top), leads there from the folder
  // the link stands in (folder: its check behind; as written where none
  // was made).
  bool StoredTextLeadsAsAsked(SeqPtr<WCHAR> stored, const RefPtr<QtStr>& link, const RefPtr<QtStr>& target,
                              const CheckOutcome& folder) const;
  // Takes back what a request of this session put at path, on a server
  // shown to act on a link itself, moving only what it took: moved aside
  // under a name drawn in its folder (a plain RENAME, which replaces
  // nothing), looked at there (READLINK, LSTAT) with that folder's check
  // right behind, in one flight. What the folder's check says inside and
  // `taken` says is the one taken goes to `to` where given and nothing
  // stands there (else it stays under the drawn name, logged: Aside), and
  // is removed where no `to` is given. Anything else (what another writer
  // put at path meanwhile) goes back under path where nothing stands
  // there; else it stays under the drawn name, logged. Each move back
  // goes by MoveBackIfFree.
  enum class TakenBack : uint8_t { Moved, Removed, NotTaken, Left, Aside };
  using TakenJudge = std::function<bool(const SshClient::Sftp::ReadLink& text, const SshClient::Sftp::LStat& kind,
                                        const CheckOutcome& folder)>;
  TakenBack TakeBack(const QtKroRequest& request, const RefPtr<QtStr>& path, const RefPtr<QtStr>& to,
                     const TakenJudge& taken);
  // Moves aside back to name where an LSTAT finds nothing at name (a
  // plain RENAME behind it); false otherwise, with the status of the look
  // or the move that said no (null where something stands there).
  bool MoveBackIfFree(const QtKroRequest& request, const RefPtr<QtStr>& aside, const RefPtr<QtStr>& name,
                      RefPtr<QtSftpStatus>& why);
  // A RENAME of from to to with the flags.
  static RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Rename>> RenameOp(const RefPtr<QtStr>& from,
                                                                            const RefPtr<QtStr>& to, uint32_t flags);
  uint8_t m_symlinkOrder = 0;
  uint8_t m_actsOnLinks = 0;
  bool m_readLinkComposes = false;

  // The reads or writes in flight (one file, one direction), oldest first,
  // with the operations and bytes they count; operations kept for reuse.
  std::deque<PendingIo> m_pendingIo;
  uint64_t m_ioOps = 0;
  uint64_t m_ioBytes = 0;
  std::vector<RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Read>>> m_freeReads;
  std::vector<RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Write>>> m_freeWrites;

  // Closes answered whose records wait for their final size, oldest first.
  std::deque<ClosedFile> m_closedFiles;
  bool m_finishingClosedFiles = false;
  // The confinement of the current session: nothing outside the root
  // (Off), or the resolved root path (Active) and what the session has
  // proven of its server's ways with links.
  // A session is told by its number (m_sessionNumber), never by where it
  // lies in memory: a new session may land where an old one was.
  struct Confinement {
    enum State : uint8_t { Unknown, Off, Active };
    uint64_t session = 0;
    State state = Unknown;
    basic_ncstring<WCHAR> resolvedRoot;
    KroSftpServerWays ways;
    // The answers of the start's links whose texts composed right, still
    // to be looked at: the LSTATs of their names go out in the flight of
    // the session's next check (looks, in the order of the answers and
    // their names; looksSent), and each look is an answer to ways once
    // they are in.
    std::vector<basic_ncstring<WCHAR>> unconfirmed;
    std::vector<RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::LStat>>> looks;
    bool looksSent = false;
    void ClearLooks() {
      unconfirmed.clear();
      looks.clear();
      looksSent = false;
    }
  };
  Confinement m_confine;
  bool ConfineActive(const QtKroRequest& request);
  // The check of `target` (a path or its folder), sent in any case.
  PathCheck SendCheckOf(SeqPtr<WCHAR> target, Scope scope);
  // Waits for a check's replies and judges it (AwaitCheck without a
  // request).
  CheckOutcome AwaitCheckOf(uint32_t logCode, const LogTarget& target, const PathCheck& check, bool closable);
  // What a check whose replies are in found, by the session's proven ways
  // (mayProve: a link met below the root that is to face the proof is
  // handed back in proveLink rather than refused).
  CheckOutcome JudgeCheck(const PathCheck& check, bool mayProve) const;
  // A check that failed (its server's own status, not a lost connection)
  // on a session proven to resolve links, followed name by name
  // (KroSftpCheck::JudgeBeyond) until it is shown to stay inside the root
  // (the failure stands) or to run through a link out (Outside): a path
  // through a link out is refused alike whatever lies beyond it.
  CheckOutcome JudgeBeyond(uint32_t logCode, const LogTarget& target, const PathCheck& check, CheckOutcome o,
                           bool closable);
  // The proof of the server's ways on one link: its READLINK, its folder's
  // REALPATH and its own in one flight; where the text composes to the
  // answer or onto a further link, a look at each step (the LSTAT of each
  // of its names and its READLINK, one flight a step).
  KroSftpServerWays::Proof ProveLink(uint32_t logCode, const LogTarget& target, const RefPtr<QtStr>& link,
                                     bool closable);
  // The start's answers still to be looked at: their LSTATs sent (once),
  // and their verdicts taken in once they are in.
  void SendStartLooks();
  void SettleStartLooks(uint32_t logCode, const LogTarget& target, bool closable);
  // An LSTAT of the path.
  static RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::LStat>> NewLStat(const RefPtr<QtStr>& path);
  // What an LSTAT found, for a look of the proof.
  static KroSftpServerWays::Kind KindOf(const SshClient::Sftp::LStat& op);
  // Sends the check of `target` and waits for it, once more on a new
  // session where the connection was lost (check: the one answered).
  CheckOutcome RunCheck(uint32_t logCode, const LogTarget& target, SeqPtr<WCHAR> path, Scope scope, bool closable,
                        PathCheck& check);
  // A link a listing of `folder` shows: where the server's ways still
  // await the first link below the root path, it faces the proof (a server
  // proven at the start looks at no name of a path otherwise).
  void LinkListed(const QtKroRequest& request, const RefPtr<QtStr>& folder, SeqPtr<WCHAR> name);
  // A waited check of the path's folder outside of a request (the clean-up
  // of an upload): false where it resolves outside or not at all.
  bool FolderStaysInside(uint32_t logCode, const LogTarget& target, const RefPtr<QtStr>& path);
  // The record of a file or folder a request made (made: its path as
  // sent) where a check saw outside the root path (seenAt).
  void LogMadeOutside(const QtKroRequest& request, SeqPtr<WCHAR> made, SeqPtr<WCHAR> seenAt, MadeKind kind);
  // A REALPATH of the path; from version 6 on, asking the server to look
  // at the path (a server may answer the path as written otherwise).
  RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::RealPath>> NewRealPath(const RefPtr<QtStr>& path) const;
  // The resolved path of a REALPATH reply: empty where it holds no name
  // that is an absolute path.
  static SeqPtr<WCHAR> ResolvedOf(const SshClient::Sftp::RealPath& op);
  // A READLINK of the path, and the first name of a NAME reply (a link's
  // text; empty where the reply holds none).
  static RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::ReadLink>> NewReadLink(const RefPtr<QtStr>& path);
  static SeqPtr<WCHAR> FirstName(const SshClient::Sftp::Names& op);

  // The requests other than READs sent so far: one after a READ sent ahead
  // may have changed what it read, which then answers no request.
  uint64_t m_otherSends = 0;

 private:
  // The mount's one record of giving up on a connection: the status its
  // requests were completed with, and the number of the request being
  // served then (0: none was). The rest of that request fails the same
  // way without a connection; the next request connects anew.
  struct GaveUp {
    RefPtr<QtSftpStatus> status;
    uint64_t request = 0;
  };
  GaveUp m_gaveUp;
  // The requests served so far, and whether one is being served.
  uint64_t m_requestNumber = 0;
  bool m_serving = false;
  // Marks a request as being served while it lives.
  class Serving {
   public:
    explicit Serving(StrellKroSftp& provider) : m_provider(provider) {
      ++m_provider.m_requestNumber;
      m_provider.m_serving = true;
    }
    ~Serving() { m_provider.m_serving = false; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    StrellKroSftp& m_provider;
  };
  bool GaveUpDuringThisRequest() const { return m_serving && m_gaveUp.request == m_requestNumber; }

  // The server's progress on the current session, noted when a wait looks
  // (NoteProgress): the most bytes seen arrived (the SFTP stream's and those
  // of a long packet on its way, less those of replies to requests sent
  // after one still waiting), and the last progress: the tick, and the
  // bytes and replies counted then; and when any byte or reply came last
  // (moved), or, once the client's input has ended, when more of the
  // mount's own bytes were acknowledged by the server's end (sent). A reply
  // to the oldest request waiting is progress, and so is
  // every further kFloorBytes of bytes; once the client has gone only the
  // bytes count, from its going on. m_leftTick: when the client was first
  // seen leaving (its input ended or it had gone), m_goneTick when it was
  // seen gone (0 while not).
  struct Progress {
    uint64_t arrived = 0;
    uint64_t bytes = 0;
    uint64_t replies = 0;
    uint64_t tick = 0;
    uint64_t moved = 0;
    uint64_t sent = 0;
  };
  Progress m_progress;
  uint64_t m_leftTick = 0;
  uint64_t m_goneTick = 0;
  void NoteProgress();
  // Adds the client's leaving events not yet set to the fiber's next wait.
  void WatchLeaving();
};

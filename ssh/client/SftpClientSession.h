// SshClient::Sftp::Session: the blocking SFTP client interface of the
// embedded SSH client. A caller on another thread than the connection
// creates one per connection, starts it through the SFTP starter that the
// connection thread publishes, and submits operations (SftpClientOps.h)
// with Send. The SFTP client on the connection thread takes them from the
// session's Exchange, sends them, and completes each with its reply;
// channel and protocol events come back through the Callbacks object. The
// caller never blocks inside the session: it waits on the events of its
// operations and of the callbacks object by its own means.
//
// Lock order: callbacks before exchange, exchange before an operation (and
// before the SFTP client's map of requests in flight). The quirk lock is
// held while a quirk is worked out, which takes the exchange lock and the
// callbacks lock in turn; the close lock is taken inside no other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "base/CritSec.h"
#include "base/RefCountable.h"
#include "framework/QtHandle.h"
#include "framework/RefPtrVect.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "ssh/client/SftpClientOps.h"
#include "ssh/client/SftpSessionInfo.h"
#include "ssh/client/SshClientErrorInfo.h"

class QtSshChannelOpenFailure;
class QtSshResponseFailure;

namespace SshClient {
namespace Sftp {

class Session : public RefCountable {
 public:
  class InFlight;

  // Shared by the session and the SFTP client on the connection thread.
  class Exchange : public RefCountable {
   public:
    Exchange();
    ~Exchange() override;

    CritSec m_lock;
    bool m_stop = false;
    std::deque<RefPtr<Op>> m_queue;
    RefPtr<QtHandle> m_event;  // manual reset; set when the queue gets its first entry and on stop
    bool m_started = false;
    bool m_closed = false;
    RefPtr<QtStr> m_serverVersionText;
    // The SFTP client's requests in flight while it runs (under m_lock).
    InFlight* m_inFlight = nullptr;
    // Counted without the lock: the bytes of the server's SFTP stream that
    // have arrived; the replies of the server that answered the oldest
    // request still without one; and the bytes of its other replies (each
    // answered a request while one sent before it still waited).
    std::atomic<uint64_t> m_arrivedBytes{0};
    std::atomic<uint64_t> m_replies{0};
    std::atomic<uint64_t> m_laterReplyBytes{0};
    // The bytes of data (a WRITE's) that the oldest request still waiting
    // carries: the server can answer it only once they have reached it.
    std::atomic<uint64_t> m_oldestDataBytes{0};
  };

  // The requests that the SFTP client has sent and that wait for their
  // replies, by request id. It enters itself in the exchange while it
  // lives, so that the session can give up on them (Abandon); whatever is
  // left when the client lets it go completes with status 7.
  class InFlight : public RefCountable {
   public:
    explicit InFlight(const RefPtr<Exchange>& exchange);
    ~InFlight() override;
    // Under m_lock: enters a request sent with the id; takes out the one a
    // reply with the id answers (null when none waits on it), and says
    // whether it was the oldest still without a reply.
    void Add(uint32_t id, const RefPtr<Op>& op);
    RefPtr<Op> Take(uint32_t id, bool& oldest);
    // How many requests the order bookkeeping holds: those still waiting,
    // never more (however many later ones are answered meanwhile).
    size_t Tracked() const { return m_waiting.size(); }
    // Under m_lock: takes out every request still waiting.
    void TakeAll(std::vector<RefPtr<Op>>& ops);

    struct Sent {
      RefPtr<Op> op;
      uint64_t number;  // in the order the requests went out
    };
    CritSec m_lock;
    std::map<uint32_t, Sent> m_ops;

   private:
    RefPtr<Exchange> m_exchange;
    // Publishes the data bytes of the oldest request still waiting.
    void NoteOldest();

    // The number the next request gets, and the numbers of those still
    // without a reply (the first is the oldest) with the bytes of data each
    // carries: one entry per request in flight, so a request the server
    // never answers holds no more than itself, whatever follows it.
    uint64_t m_sent = 0;
    std::map<uint64_t, uint64_t> m_waiting;
  };

  // Completes an operation that will get no reply with status 7
  // (ConnectionLost) and the given text; failures are swallowed, since
  // this runs while things are torn down.
  static void CompleteLost(Op& op, SeqPtr<WCHAR> text);
  // Closes the exchange (later sends complete at once with status 7), tells
  // the SFTP client to stop and takes every operation still queued or in
  // flight into `ops`, for the caller to complete outside the locks.
  static void CloseExchange(Exchange& x, std::vector<RefPtr<Op>>& ops);

  // How the SFTP client reports channel and protocol events.
  class Callbacks : public virtual RefCountable {
   public:
    virtual void OnChannelOpened() = 0;
    virtual void OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>& failure) = 0;
    virtual void OnRequestAccepted() = 0;
    virtual void OnRequestFailed(const RefPtr<QtSshResponseFailure>& failure) = 0;
    virtual void OnChannelEof(const RefPtrConst<QtBytes>& stdErr) = 0;
    virtual void OnChannelClosed(const RefPtrConst<QtBytes>& stdErr) = 0;
    virtual void OnStarted(const RefPtr<QtBytes>& bytes) = 0;
    virtual void OnVersion(const RefPtr<QtSftpVersion>& version) = 0;
    virtual void OnEnded() = 0;
  };

  // Records each event under its lock, sets its event and tells the
  // session (when it still exists).
  class CallbacksImpl : public Callbacks, public SftpSessionInfo {
   public:
    explicit CallbacksImpl(Session* session);
    ~CallbacksImpl() override;

    void OnChannelOpened() override;
    void OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>& failure) override;
    void OnRequestAccepted() override;
    void OnRequestFailed(const RefPtr<QtSshResponseFailure>& failure) override;
    void OnChannelEof(const RefPtrConst<QtBytes>& stdErr) override;
    void OnChannelClosed(const RefPtrConst<QtBytes>& stdErr) override;
    void OnStarted(const RefPtr<QtBytes>& bytes) override;
    void OnVersion(const RefPtr<QtSftpVersion>& version) override;
    void OnEnded() override;

    mutable CritSec m_lock;
    Session* m_session;
    int32_t m_state = 0;
    bool m_opened = false;
    bool m_openFailed = false;
    bool m_requestAccepted = false;
    bool m_requestFailed = false;
    bool m_eof = false;
    bool m_channelClosed = false;
    RefPtr<QtBytes> m_startedData;
    ErrorInfo m_errorInfo;
    RefPtr<QtHandle> m_event;

   private:
    // Under the lock: the new state, the event, the session's notice.
    void Record(int32_t state);
  };

  // The SFTP starter that the connection thread publishes.
  class Starter : public virtual RefCountable {
   public:
    virtual void StartSession(const RefPtr<Exchange>& exchange, const RefPtr<Callbacks>& callbacks,
                              const RefPtr<QtStr>& command, uint32_t flags) = 0;
  };

  Session();
  // Clears the callbacks' back-pointer, then sets the stop flag and the
  // exchange event so that the SFTP client finishes.
  ~Session() override;

  // Called under the callbacks lock after every state change.
  virtual void OnStateChange(int32_t state);

  void Start(const RefPtr<Starter>& starter, const RefPtr<QtStr>& command, uint32_t flags);

  // Submits an operation without waiting. Before the server's VERSION the
  // operation completes at once with status 6, after the client stopped
  // with status 7.
  void Send(const RefPtr<Op>& op);
  // Gives up on the SFTP channel: the exchange closes (later sends complete
  // at once with status 7), the client is told to stop, and every
  // operation still queued or in flight completes now with one status 7
  // (ConnectionLost) of the given text, which is returned. A reply that
  // comes later completes nothing.
  RefPtr<QtSftpStatus> Abandon(SeqPtr<WCHAR> text);
  // The bytes of the server's SFTP stream that have arrived so far; the
  // number of its replies that answered the oldest request then waiting
  // for one; and the bytes of the replies that answered a request sent
  // after one still waiting, which say nothing about that one (all three
  // grow only). Bytes of a reply count as arrived before they count as a
  // later reply's: read the latter first.
  uint64_t GetArrivedBytes() const { return m_exchange->m_arrivedBytes.load(std::memory_order_acquire); }
  uint64_t GetReplyCount() const { return m_exchange->m_replies.load(std::memory_order_relaxed); }
  uint64_t GetLaterReplyBytes() const { return m_exchange->m_laterReplyBytes.load(std::memory_order_acquire); }
  // The bytes of data that the oldest request still waiting carries (0
  // when none waits, or when it carries none).
  uint64_t GetOldestDataBytes() const { return m_exchange->m_oldestDataBytes.load(std::memory_order_relaxed); }
  // Posts a close without waiting and remembers it; returns its event.
  RefPtr<QtHandle> Close(const RefPtr<QtSftpClose>& request);
  // The same without handing out the event: the event then goes back for
  // reuse with the operation (an event handed out is closed with its last
  // reference, with the descriptor a wait may have given it).
  void SendClose(const RefPtr<QtSftpClose>& request);
  // The events of the posted closes not yet seen complete, oldest first.
  void GetPendingCloseHandles(RefPtrVect<QtHandle>& out);

  int32_t GetState(bool resetEvent);
  ErrorInfo GetErrorInfo() const;
  bool HasOpenFailed() const;
  bool HasRequestFailed() const;
  bool HasEof() const;
  bool HasClosed() const;
  // The callbacks object's event: set by every callback.
  HANDLE GetCallbacksEvent() const { return m_callbacks->m_event->Get(); }

  RefPtr<QtSftpVersion> GetVersionInfo() const;
  int32_t GetVersion() const;
  basic_ncstring<WCHAR> GetNewline() const;
  RefPtr<Supported2> GetSupported2() const;
  bool HasExtension(SeqPtr<char> name) const;
  bool SupportsPosixRename() const;
  uint32_t GetRenameFlags() const;
  // 1 rename with flags (version 6), 2 posix-rename@openssh.com, 0 plain.
  uint32_t GetRenameMethod() const;
  uint32_t GetSupportedAttrFlags(bool* version3OrLower = nullptr) const;
  // The requested flags the server can take; dropped ones are ORed into
  // *dropped when given.
  uint32_t FilterAttrFlags(uint32_t requested, uint32_t* dropped = nullptr) const;
  uint32_t GetIoBlockSize() const;
  // Sizes the I/O by OpenSSH's "limits@openssh.com" reply (SftpSessionInfo).
  void ApplyLimits(uint64_t maxRead, uint64_t maxWrite);
  RefPtr<QtStr> GetServerVersionText() const;
  // Known behaviours of the server's software, worked out once per session
  // (0 OpenSSH-like, 1 old mod_sftp, 2 own server without the attributes
  // extension, 3 WingFTP, 5 GXSSHD). Asked before the server's
  // identification is known, the answer is false and is not kept.
  bool HasQuirk(int32_t quirk);

  const RefPtr<Exchange>& GetExchange() const { return m_exchange; }
  const RefPtr<CallbacksImpl>& GetCallbacks() const { return m_callbacks; }

 private:
  bool DetectQuirk(int32_t quirk, bool& known) const;
  // Drops the completed closes at the front of the list (under m_closeLock).
  void PurgePendingCloses();
  RefPtr<DoneEvent<Sftp::Close>> PostClose(const RefPtr<QtSftpClose>& request);

  RefPtr<Exchange> m_exchange;
  RefPtr<CallbacksImpl> m_callbacks;
  CritSec m_quirkLock;
  std::map<int32_t, bool> m_quirkCache;
  CritSec m_closeLock;
  RefPtrVect<DoneEvent<Sftp::Close>> m_pendingCloses;
};

}  // namespace Sftp
}  // namespace SshClient

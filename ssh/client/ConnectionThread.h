// SshClient::ConnectionThread: one SSH client connection on a thread of its
// own. The owner (a remote-SFTP mount) creates it, hands it the connection
// settings, a profile handler, a logger and the interfaces it wants, and
// starts it. The thread checks and prepares a private copy of the settings,
// decides how to reach the server (directly, through a SOCKS4, SOCKS5 or
// HTTP CONNECT proxy, or through a second SSH connection to a jump proxy),
// runs the client session on a controller of its own and publishes the
// session's interfaces; every step it reports leaves the thread as an event
// log handed to the logger.
//
// Stopping: every thread has a graceful and an abortive stop event, handed
// to its client session's disconnectors. When the owner lets go of a
// running thread, the graceful event is signalled, and the abortive one
// 1000 ms later if the session has not ended by then; a nested jump thread
// is stopped the same way after its owner's run.
//
// Owner's order: Create; the setters; Start; GetSftpStarter (blocks until
// the connection is ready or has ended); Release.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/Guards.h"
#include "base/OwnPtr.h"
#include "base/ThreadObject.h"
#include "framework/QtHandle.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtConnectProxy.h"
#include "ssh/transport/SshArrivalClock.h"
#include "ssh/client/ProfileFile.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/client/SshClientSessionHandlers.h"
#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SshClientLog.h"

class QtError;
class StrellCtlST;

namespace SshClient {

// A new stop event of a connection or of its nested jump connection: a
// manual-reset event, not signalled. Throws WinApiError when none can be
// made.
RefPtr<QtHandle> NewStopEvent();

// A base without data or virtual operations; the connection thread is one.
class Interface {};

class ConnectionThread;

// The activity handler of every jump connection: it follows nothing, and
// when the last channel (the tunnel) has closed it lets the connection end.
class JumpHandler : public Handler {
 public:
  void FirstChannelOpened() override {}
  bool ChannelsIdle(bool) override { return false; }
  uint32_t IdleDelay() override { return 0; }
  void ActivityStarted() override {}
  void ActivityEnded() override {}
};

// Holds one use of a connection thread (ThreadObject::AddRef/Release).
class ThreadHolder {
 public:
  ThreadHolder() = default;
  ~ThreadHolder() { Reset(); }
  ThreadHolder(const ThreadHolder&) = delete;
  ThreadHolder& operator=(const ThreadHolder&) = delete;

  ConnectionThread* Get() const { return m_thread; }
  ConnectionThread* operator->() const { return m_thread; }
  explicit operator bool() const { return m_thread != nullptr; }
  // Takes a use already counted for `thread` and releases the one held.
  void Reset(ConnectionThread* thread = nullptr);

 private:
  ConnectionThread* m_thread = nullptr;
};

class ConnectionThread : public ThreadObject_Restartable_DoneEvent_StackSize<131072, 65536>, public Interface {
 public:
  // Interface mask bits: which interfaces the client session builds.
  enum : uint32_t {
    kChannelStarter = 0x01,
    kSftpStarter = 0x02,
    kSpksManager = 0x04,
    kFtpBridgeManager = 0x08,
    kTnlManager = 0x10,
    kTermManager = 0x20,
    kPxrManager = 0x40,
  };
  static constexpr int32_t kStackReservation = 0x20000;

  // The seven interfaces a client session publishes, in mask-bit order;
  // each is empty when the mask did not select it or the session did not
  // build it.
  struct Interfaces {
    RefPtr<RefCountable> channelStarter;
    RefPtr<Sftp::Session::Starter> sftpStarter;
    RefPtr<RefCountable> spksManager;
    RefPtr<RefCountable> ftpBridgeManager;
    RefPtr<RefCountable> tnlManager;
    RefPtr<RefCountable> termManager;
    RefPtr<RefCountable> pxrManager;
    void Clear() { *this = Interfaces(); }
  };

  // What the thread hands its client session before the session is added
  // to the controller.
  struct SessionInputs {
    RefPtr<QtConnectProxy> connect;
    RefPtr<Settings> settings;
    RefPtr<Logger> logger;
    RefPtr<QtHandle> abortiveStop;
    RefPtr<QtHandle> gracefulStop;
    // Both set: the session reads and writes these pipe ends instead of
    // opening a TCP connection (a connection through a jump proxy).
    RefPtr<QtHandle> input;
    RefPtr<QtHandle> output;
    // The channel and user activity handler (a jump connection's).
    RefPtr<Handler> handler;
    RefPtr<SshArrivalClock> arrivalClock;
  };

  ConnectionThread();
  ~ConnectionThread() override;

  // A new thread in `holder` (one use taken; the thread held before is
  // released), set up restartable with a done event and the stack
  // reservation.
  static void Create(ThreadHolder& holder);
  // For tests and derived threads: sets up an object made by the caller.
  static void Create(ThreadHolder& holder, ConnectionThread* thread);

  // Refused while the thread is starting, running or stopping: ThreadErr
  // with the setter's full name and ": thread is running".
  void SetSettings(const RefPtr<Settings>& settings);
  void SetProfile(const RefPtr<Profile>& profile);
  void SetLogger(const RefPtr<Logger>& logger);
  // Noted by the session's packet decoder while long packets come in
  // (SshArrivalClock.h).
  void SetArrivalClock(const RefPtr<SshArrivalClock>& clock);
  void SelectInterfaces(uint32_t mask);
  // An owner that runs a controller on its own thread may run the client
  // session there instead of on this thread: every request of the owner
  // then reaches the server without a hand-off between threads. The
  // thread still checks the settings and resolves the proxy, then offers
  // the session; the owner adds it to its controller with AdoptSession.
  // A session the owner has not adopted when it lets go of the thread
  // runs on the thread as usual. Either way the session runs the one way
  // (AddSession): with the same stop watch, which stops it gracefully,
  // then abortively, and tells the thread when it has gone; the thread
  // stays running until then. Not for a trace file or a jump proxy: those
  // run on the thread. Refused while running.
  void OfferSessionToOwner(bool on);
  // On the owner's thread, from a component running on `ctl`: adds the
  // offered session to `ctl` and publishes its interfaces. false when no
  // session is offered.
  bool AdoptSession(StrellCtlST& ctl);

  void Start() { ThreadObject::Start(); }
  // Until the interfaces are published, the session is offered to the
  // owner or the run is over; at once when the thread is not running.
  void WaitReady();
  void WaitOfferedOrReady() { WaitReady(); }
  // Set when WaitReady would not wait: an owner running a controller waits
  // for it there instead of blocking its thread. Manual reset, owned by
  // the thread.
  HANDLE GetOfferedOrReadyEvent() const { return m_offeredOrReady.Get(); }
  RefPtr<Sftp::Session::Starter> GetSftpStarter();
  RefPtr<RefCountable> GetTunnelManager();
  // All seven, after WaitReady.
  Interfaces GetInterfaces();

  // The settings-check rules (see ConnectionSettingsPrep.cpp).
  // Throws WLitException with the reason.
  static void CheckSettings(bool jump, const RefPtr<Settings>& settings, const RefPtr<Profile>& profile);
  // A prepared copy: algorithm lists normalised (each dropped algorithm
  // logged), a missing port deduced from the stored host keys.
  static RefPtr<Settings> PrepareSettings(bool jump, const RefPtr<Settings>& settings, const RefPtr<Logger>& logger);

  // "\\.\pipe\DaVovUdadad-", process id, "-", thread id (both upper-case
  // hexadecimal), "-SSH-" and 32 random upper-case hexadecimal digits.
  static basic_ncstring<WCHAR> MakePipeName();

  // The proxy request for this thread's settings, or null after a failure
  // that has been logged. With an SSH jump proxy on an owner thread, also
  // builds the nested jump thread.
  RefPtr<QtConnectProxy> ResolveProxySettings();

  bool IsJump() const { return m_jump; }
  ConnectionThread* GetNested() const { return m_nested.Get(); }

 protected:
  void OnRestart() override;
  void ThreadMain() override;
  void SignalStop() override;
  void StopNested() override;

  // The client session component for the interface mask; the thread hands
  // it its inputs, adds it to its controller and takes its interfaces.
  virtual OwnPtr<StrellComponent> CreateSession(uint32_t mask);
  virtual void ConfigureSession(StrellComponent& session, const SessionInputs& inputs);
  virtual void TakeInterfaces(StrellComponent& session, Interfaces& out);
  // Called with the session after the interfaces are published.
  virtual void OnPublished(StrellComponent& session) { (void)session; }
  // Called by OnRestart.
  virtual void OnRestarted() {}

  // Waits for `event` (or `other`, when given) and this thread's stop
  // events; a stop event throws SshClient::ConnectAborted.
  void WaitOrAbort(HANDLE event, HANDLE other);

  // Posts a log to the logger when there is one; `fill` fills its fields.
  template <class L>
  void Post(const RefPtr<Logger>& logger, bool jump, const std::function<void(L&)>& fill = nullptr) {
    if (!logger) return;
    RefPtr<L> log(new L);
    log->m_jump = jump;
    if (fill) fill(log.GetRef());
    logger->Log(RefPtr<Log>(log.Get()));
  }

 private:
  void Run();
  // Jump-proxy connect: starts the nested thread and joins the two
  // sessions; fills the session's pipe handles. Throws ConnectAborted,
  // ConnectFailed or JumpSetupError (ConnectionThreadFailures.h).
  void ConnectThroughJump(SessionInputs& inputs);
  void FillConnectFields(ConnectLog& log) const;
  // Offers the session to the owner and waits until the owner adopts it or
  // lets go of the thread. Adopted, `session` is left empty and the wait
  // goes on until the session has gone; otherwise `session` has it back,
  // to run here.
  void OfferSession(OwnPtr<StrellComponent>& session);
  // The one way a session runs, on this thread's controller or adopted on
  // the owner's: added to `ctl` with the stop watch that reports its final
  // error and its end, and its interfaces published.
  void AddSession(StrellCtlST& ctl, OwnPtr<StrellComponent>&& session, bool adopted);
  // Takes the session's interfaces as the published ones and tells the
  // subclass.
  void Publish(StrellComponent& session);
  bool SetterAllowed(const char16_t* name);

  bool m_jump = false;
  RefPtr<Settings> m_settings;
  RefPtr<Handler> m_handler;
  RefPtr<Profile> m_profile;
  RefPtr<Logger> m_logger;
  RefPtr<SshArrivalClock> m_arrivalClock;
  // Stop events given to the client session. On an owner thread they are
  // made at construction; a nested thread gets its owner's nested events.
  RefPtr<QtHandle> m_abortiveStop;
  RefPtr<QtHandle> m_gracefulStop;
  uint32_t m_mask = 0xFFFFFFFF;
  AutoHandle m_ready;
  Interfaces m_published;
  RefPtr<QtHandle> m_nestedAbortive;
  RefPtr<QtHandle> m_nestedGraceful;
  ThreadHolder m_nested;
  // The jump settings prepared for the nested thread, and the proxy request
  // being built (read by the jump connect).
  RefPtr<Settings> m_jumpSettings;
  RefPtr<QtConnectProxy> m_request;
  // A stop was asked for: the run's stop watch signals the abortive event
  // 1000 ms after the graceful one.
  AutoHandle m_stopAsked;
  std::atomic<bool> m_stopRequested{false};
  // Set once the owner need not wait any more: the session was offered,
  // the interfaces were published, or the run is over.
  AutoHandle m_offeredOrReady;
  // A session offered to the owner: it waits here until the owner adopts
  // it or the thread takes it back (both under m_offerLock).
  bool m_offerSession = false;
  std::mutex m_offerLock;
  OwnPtr<StrellComponent> m_offered;
  // Set when the session's stop watch has gone, on whichever controller
  // ran it; until then the watch may write the final error.
  AutoHandle m_sessionGone;
  RefPtr<QtError> m_finalError;
};

}  // namespace SshClient

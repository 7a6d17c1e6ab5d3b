#include "ssh/client/ConnectionThread.h"

#include <mutex>

#include "base/NamedPipe.h"
#include "base/WaitForManyObjects.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtTrigger.h"
#include "net/StrellEventTrigger.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "ssh/client/ConnectionThreadFailures.h"
#include "ssh/client/StrellSshClientSession.h"
#include "ssh/client/managers/tnl/SshClientTunnel.h"
#include "ssh/client/StrellSshTextDebugger.h"
#include "ssh/client/logs/SshClientCoreLogs.h"

namespace SshClient {

namespace {

// After a stop request the session gets this long to end gracefully before
// the abortive stop event is signalled.
constexpr uint64_t kGracefulStopMs = 1000;

AutoHandle NewEvent() { return AutoHandle(CreateManualResetEventOrThrow()); }

// Runs beside the client session on the controller that runs it: receives
// the session's final error and, once a stop has been asked for, signals
// the abortive stop event when the session has not ended within the
// graceful time. It ends with the session (its error in-port loses its
// feeder). The stop request reaches it through an event trigger of its
// own.
class StopWatch : public StrellComponent {
 public:
  // `ended` is set once the watch has gone, also when it never ran (the
  // thread waits for it when the session runs on its owner's controller).
  StopWatch(RefPtr<QtError>* error, HANDLE stopAsked, RefPtr<QtHandle> abortive, HANDLE ended)
      : m_in(this, QuantaStore::kNeverFull),
        m_inStop(this, QuantaStore::kKeepNewest),
        m_inTriggerError(this),
        m_error(error),
        m_stopAsked(stopAsked),
        m_abortive(static_cast<RefPtr<QtHandle>&&>(abortive)),
        m_ended(ended) {}
  ~StopWatch() override { SetEvent(m_ended); }

  void SetUpChildren() override {
    StrellCtlST* ctl = GetController();
    auto* trigger = new StrellEventTrigger;
    StrellLinks links;
    links.Add(&trigger->m_triggerOut, &m_inStop);
    links.Add(&trigger->GetErrorOutPort(), &m_inTriggerError);
    ctl->AddComponent(OwnPtr<StrellComponent>(trigger), SeqPtr<WCHAR>(u"stopTrigger"), links,
                      ComponentRole::Dependent);
    ctl->Deliver(&trigger->m_handleIn, RefPtr<Quantum>(new QtHandle(m_stopAsked, false)));
  }

  void Run() override {
    StrellCtlST* ctl = GetController();
    uint64_t deadline = 0;
    for (;;) {
      InPort* in = &m_in;
      if (RefPtr<Quantum> q = ctl->GetQuantum(&in, 1))
        if (auto* e = dynamic_cast<QtError*>(q.Get())) *m_error = RefPtr<QtError>(e);
      if (!ctl->IsLinked(&m_in)) return;
      InPort* stop = &m_inStop;
      if (ctl->GetQuantum(&stop, 1) && deadline == 0) deadline = Now() + kGracefulStopMs;
      if (m_abortive && deadline != 0) {
        if (Now() >= deadline) {
          SetEvent(m_abortive->Get());
          m_abortive = RefPtr<QtHandle>();
        } else {
          ctl->AddTimer(deadline, TimerType::Soft);
        }
      }
      ctl->AddUnlinkWaitPort();
      InPort* waits[2] = {&m_in, &m_inStop};
      ctl->WaitInPort(waits, 2);
    }
  }

  AutoInPort<QtError> m_in;
  AutoInPort<QtTrigger> m_inStop;
  // Keeps the trigger's error out-port linked; the trigger ends only with
  // this component.
  AutoInPort<QtError> m_inTriggerError;

 private:
  RefPtr<QtError>* m_error;
  HANDLE m_stopAsked;
  RefPtr<QtHandle> m_abortive;
  HANDLE m_ended;
};

// Adds a client session to ctl with the watch that reports its end beside
// it; returns the session.
StrellComponent* AddWatchedSession(StrellCtlST& ctl, OwnPtr<StrellComponent>&& session, OwnPtr<StopWatch> watch,
                                   SeqPtr<WCHAR> sessionName, SeqPtr<WCHAR> watchName) {
  StrellComponent* s = session.Get();
  ctl.AddComponent(static_cast<OwnPtr<StrellComponent>&&>(session), sessionName);
  StrellLinks links;
  links.Add(&s->GetErrorOutPort(), &watch->m_in);
  ctl.AddComponent(OwnPtr<StrellComponent>(watch.Release()), watchName, links, ComponentRole::Root);
  return s;
}

}  // namespace

RefPtr<QtHandle> NewStopEvent() { return QtHandle::Create(NewEvent().Release()); }

void ThreadHolder::Reset(ConnectionThread* thread) {
  ConnectionThread* old = m_thread;
  m_thread = thread;
  if (old) old->Release();
}

ConnectionThread::ConnectionThread()
    : m_abortiveStop(NewStopEvent()),
      m_gracefulStop(NewStopEvent()),
      m_ready(NewEvent()),
      m_stopAsked(NewEvent()),
      m_offeredOrReady(NewEvent()),
      m_sessionGone(NewEvent()) {}

ConnectionThread::~ConnectionThread() {
  m_nested.Reset();
  m_published.Clear();
}

void ConnectionThread::Create(ThreadHolder& holder) { Create(holder, new ThreadFinal<ConnectionThread>); }

void ConnectionThread::Create(ThreadHolder& holder, ConnectionThread* thread) {
  thread->AddRef();
  holder.Reset(thread);
  thread->Setup(kRestartable | kDoneEvent, kStackReservation);
}

bool ConnectionThread::SetterAllowed(const char16_t* name) {
  const int32_t state = GetState();
  if (state >= kStarting && state <= kStopping) {
    basic_ncstring<WCHAR> text(name);
    text.append(SeqPtr<WCHAR>(u": thread is running"));
    throw ThreadErr(static_cast<basic_ncstring<WCHAR>&&>(text));
  }
  return true;
}

void ConnectionThread::SetSettings(const RefPtr<Settings>& settings) {
  if (SetterAllowed(u"SshClient::ConnectionThread::SetSettings")) m_settings = settings;
}
void ConnectionThread::SetProfile(const RefPtr<Profile>& profile) {
  if (SetterAllowed(u"SshClient::ConnectionThread::SetProfile")) m_profile = profile;
}
void ConnectionThread::SetLogger(const RefPtr<Logger>& logger) {
  if (SetterAllowed(u"SshClient::ConnectionThread::SetLogger")) m_logger = logger;
}
void ConnectionThread::SetArrivalClock(const RefPtr<SshArrivalClock>& clock) {
  if (SetterAllowed(u"SshClient::ConnectionThread::SetArrivalClock")) m_arrivalClock = clock;
}
void ConnectionThread::SelectInterfaces(uint32_t mask) {
  if (SetterAllowed(u"SshClient::ConnectionThread::SelectInterfaces")) m_mask = mask;
}

void ConnectionThread::OfferSessionToOwner(bool on) {
  if (SetterAllowed(u"SshClient::ConnectionThread::OfferSessionToOwner")) m_offerSession = on;
}

bool ConnectionThread::AdoptSession(StrellCtlST& ctl) {
  OwnPtr<StrellComponent> session;
  {
    std::lock_guard<std::mutex> g(m_offerLock);
    session = static_cast<OwnPtr<StrellComponent>&&>(m_offered);
  }
  if (!session) return false;
  AddSession(ctl, static_cast<OwnPtr<StrellComponent>&&>(session), true);
  return true;
}

void ConnectionThread::OfferSession(OwnPtr<StrellComponent>& session) {
  {
    std::lock_guard<std::mutex> g(m_offerLock);
    m_offered = static_cast<OwnPtr<StrellComponent>&&>(session);
  }
  if (!SetEvent(m_offeredOrReady.Get())) throw WinApiError(u"SetEvent()", GetLastError());
  // Adopted (the session's watch goes with it), or the owner lets go first.
  HANDLE waits[2] = {m_sessionGone.Get(), m_stopAsked.Get()};
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  {
    std::lock_guard<std::mutex> g(m_offerLock);
    session = static_cast<OwnPtr<StrellComponent>&&>(m_offered);
  }
  // Adopted: the stop watch on the owner's controller stops the session as
  // it would here, and tells when it has gone.
  if (!session) WaitForSingleObject(m_sessionGone.Get(), INFINITE);
}

void ConnectionThread::AddSession(StrellCtlST& ctl, OwnPtr<StrellComponent>&& session, bool adopted) {
  // The watch exists before anything is added: should adding fail, its end
  // still tells the thread that the session has gone.
  OwnPtr<StopWatch> watch(new StopWatch(&m_finalError, m_stopAsked.Get(), m_abortiveStop, m_sessionGone.Get()));
  StrellComponent* s = AddWatchedSession(ctl, static_cast<OwnPtr<StrellComponent>&&>(session),
                                         static_cast<OwnPtr<StopWatch>&&>(watch),
                                         SeqPtr<WCHAR>(adopted ? u"sshSession" : u"session"),
                                         SeqPtr<WCHAR>(adopted ? u"sshStopWatch" : u"stopWatch"));
  Publish(*s);
  if (!SetEvent(m_ready.Get())) throw WinApiError(u"SetEvent()", GetLastError());
  SetEvent(m_offeredOrReady.Get());
}

void ConnectionThread::WaitReady() {
  const int32_t state = GetState();
  if (state < kStarting || state > kStopping) return;
  // A session offered to the owner publishes nothing until it is adopted:
  // the wait ends with the offer, without interfaces.
  HANDLE waits[2] = {m_offeredOrReady.Get(), GetDoneEvent()};
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);
}

RefPtr<Sftp::Session::Starter> ConnectionThread::GetSftpStarter() {
  WaitReady();
  return m_published.sftpStarter;
}

RefPtr<RefCountable> ConnectionThread::GetTunnelManager() {
  WaitReady();
  return m_published.tnlManager;
}

ConnectionThread::Interfaces ConnectionThread::GetInterfaces() {
  WaitReady();
  return m_published;
}

void ConnectionThread::OnRestart() {
  if (m_jump) return;
  if (!ResetEvent(m_ready.Get())) throw WinApiError(u"ResetEvent()", GetLastError());
  // A new run starts without an old stop request.
  ResetEvent(m_stopAsked.Get());
  ResetEvent(m_gracefulStop->Get());
  ResetEvent(m_abortiveStop->Get());
  m_stopRequested = false;
  ResetEvent(m_offeredOrReady.Get());
  ResetEvent(m_sessionGone.Get());
  m_finalError = RefPtr<QtError>();
  {
    std::lock_guard<std::mutex> g(m_offerLock);
    m_offered = OwnPtr<StrellComponent>();
  }
  m_published.Clear();
  OnRestarted();
  m_nestedGraceful = RefPtr<QtHandle>();
  m_nestedAbortive = RefPtr<QtHandle>();
  m_nested.Reset();
  m_jumpSettings = RefPtr<Settings>();
}

void ConnectionThread::SignalStop() {
  // The owner has let go: the session is asked to end gracefully, and the
  // run's stop watch makes it abortive after the graceful time. A nested
  // jump thread is stopped by its owner's run when that ends.
  m_stopRequested = true;
  if (m_gracefulStop) SetEvent(m_gracefulStop->Get());
  SetEvent(m_stopAsked.Get());
}

void ConnectionThread::StopNested() {
  ConnectionThread* nested = m_nested.Get();
  if (!nested || !nested->IsRunning()) return;
  SetEvent(m_nestedGraceful->Get());
  SetEvent(nested->m_stopAsked.Get());
  if (WaitForSingleObject(nested->GetDoneEvent(), static_cast<DWORD>(kGracefulStopMs)) == WAIT_OBJECT_0) return;
  SetEvent(m_nestedAbortive->Get());
  WaitForSingleObject(nested->GetDoneEvent(), INFINITE);
}

void ConnectionThread::WaitOrAbort(HANDLE event, HANDLE other) {
  HANDLE waits[4];
  DWORD n = 0;
  waits[n++] = event;
  if (other) waits[n++] = other;
  const DWORD firstStop = n;
  if (m_gracefulStop) waits[n++] = m_gracefulStop->Get();
  if (m_abortiveStop) waits[n++] = m_abortiveStop->Get();
  const DWORD r = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
  if (r == WAIT_FAILED) throw WinApiError(u"WaitForMultipleObjects()", GetLastError());
  if (r - WAIT_OBJECT_0 >= firstStop) throw ConnectAborted();
}

OwnPtr<StrellComponent> ConnectionThread::CreateSession(uint32_t mask) {
  return OwnPtr<StrellComponent>(new StrellSshClientSession(m_jump, mask));
}

void ConnectionThread::ConfigureSession(StrellComponent& component, const SessionInputs& in) {
  auto& s = static_cast<StrellSshClientSession&>(component);
  s.m_settings = in.settings;
  s.m_logger = in.logger;
  s.m_arrivalClock = in.arrivalClock;
  s.m_handler = in.handler;
  s.m_abortiveEvent = in.abortiveStop;
  s.m_gracefulEvent = in.gracefulStop;
  s.m_connectRequest = in.connect;
  s.m_pipeRead = in.input;
  s.m_pipeWrite = in.output;
}

void ConnectionThread::Publish(StrellComponent& session) {
  Interfaces published;
  TakeInterfaces(session, published);
  m_published = published;
  OnPublished(session);
}

void ConnectionThread::TakeInterfaces(StrellComponent& component, Interfaces& out) {
  auto& s = static_cast<StrellSshClientSession&>(component);
  out.channelStarter = s.m_interfaces[0];
  out.sftpStarter = RefPtr<Sftp::Session::Starter>(dynamic_cast<Sftp::Session::Starter*>(s.m_interfaces[1].Get()));
  out.spksManager = s.m_interfaces[2];
  out.ftpBridgeManager = s.m_interfaces[3];
  out.tnlManager = s.m_interfaces[4];
  out.termManager = s.m_interfaces[5];
  out.pxrManager = s.m_interfaces[6];
}

void ConnectionThread::FillConnectFields(ConnectLog& log) const {
  log.m_serverAddress.FromText(m_settings->m_connect->m_host->AsSeq(), m_settings->m_connect->m_port);
  log.m_viaProxy = true;
  log.m_proxyType = 3;
  if (m_jumpSettings && m_jumpSettings->m_connect && m_jumpSettings->m_connect->m_host)
    log.m_proxyAddress.FromText(m_jumpSettings->m_connect->m_host->AsSeq(), m_jumpSettings->m_connect->m_port);
}

void ConnectionThread::ConnectThroughJump(SessionInputs& inputs) {
  ConnectionThread& nested = *m_nested.Get();
  Post<ConnectionStartedLog>(m_logger, true);
  CheckSettings(true, nested.m_settings, nested.m_profile);
  nested.m_settings = PrepareSettings(true, nested.m_settings, m_logger);
  m_jumpSettings = nested.m_settings;
  Post<ConnectStartedLog>(m_logger, false, [&](ConnectStartedLog& l) { FillConnectFields(l); });

  nested.Start();
  // Ready or ended; a stop request of this connection ends the wait.
  WaitOrAbort(nested.m_ready.Get(), nested.GetDoneEvent());
  RefPtr<Tunnel::Manager> manager(dynamic_cast<Tunnel::Manager*>(nested.m_published.tnlManager.Get()));
  if (!manager) throw JumpSetupError(basic_ncstring<WCHAR>(u"Could not establish SSH jump proxy connection."));
  for (;;) {
    const uint8_t state = manager->GetState(true);
    if (state == 1) break;
    if (state == 2) throw JumpSetupError(basic_ncstring<WCHAR>(u"Could not establish SSH jump proxy connection."));
    WaitOrAbort(manager->GetEvent()->Get(), nested.GetDoneEvent());
  }

  // Two internal pipes join the sessions: this session writes into the
  // first and reads from the second; the tunnel reads the first's other
  // end and writes the second's.
  PipePair toTunnel, fromTunnel;
  CreateJumpPipesGuarded([&] {
    const basic_ncstring<WCHAR> first = MakePipeName();
    CreateConnectedPipePair(toTunnel, kPipeClientToServer, first.c_str());
    const basic_ncstring<WCHAR> second = MakePipeName();
    CreateConnectedPipePair(fromTunnel, kPipeServerToClient, second.c_str());
  });
  RefPtr<Tunnel::C2SOpen> open(new Tunnel::C2SOpen);
  open->m_readHandle = QtHandle::Create(fromTunnel.client.Release());
  open->m_writeHandle = QtHandle::Create(toTunnel.client.Release());
  const QtConnect& target = m_settings->m_connect.GetRef();
  open->target.m_address.FromText(target.m_host->AsSeq(), target.m_port);
  open->target.m_host = basic_ncstring<WCHAR>(target.m_host->AsSeq());
  open->resolveLocally = m_request->m_resolveLocally;
  open->preferredIpVersion = m_jumpSettings->m_connect->m_preferredIPversion;
  RefPtr<Tunnel::Result> result = manager->OpenC2S(open);
  open.Reset();
  WaitOrAbort(result->GetEvent()->Get(), nested.GetDoneEvent());
  if (result->GetStatus() != Tunnel::Done) {
    ConnectFailed failed;
    failed.m_error.Assign(result->GetErrorInfo());
    throw failed;
  }
  // With both pipe ends set the session opens no TCP connection.
  inputs.input = QtHandle::Create(toTunnel.server.Release());
  inputs.output = QtHandle::Create(fromTunnel.server.Release());
  Post<ConnectedLog>(m_logger, false, [&](ConnectedLog& l) { FillConnectFields(l); });
}

void ConnectionThread::ThreadMain() {
  RunConnectionGuarded(ThreadFailurePoster(m_logger, m_jump), [this] { Run(); });
  // The owner's wait ends with the run, before a nested jump thread is
  // stopped.
  SetEvent(m_offeredOrReady.Get());
}

void ConnectionThread::Run() {
  if (!m_jump) {
    Post<ConnectionStartedLog>(m_logger, false);
    CheckSettings(false, m_settings, m_profile);
    m_settings = PrepareSettings(false, m_settings, m_logger);
  }
  m_request = ResolveProxySettings();
  if (!m_request) {
    Post<ConnectionStoppedLog>(m_logger, m_jump);
    return;
  }

  SessionInputs inputs;
  inputs.connect = m_request;
  inputs.settings = m_settings;
  inputs.logger = m_logger;
  inputs.arrivalClock = m_arrivalClock;
  inputs.handler = m_handler;
  inputs.abortiveStop = m_abortiveStop;
  inputs.gracefulStop = m_gracefulStop;
  OwnPtr<StrellComponent> session = CreateSession(m_mask);

  if (m_nested) {
    const ThreadFailurePoster connectPoster(m_logger, m_jump, [this](ConnectLog& l) { FillConnectFields(l); });
    if (!RunJumpSetupGuarded(connectPoster, [&] { ConnectThroughJump(inputs); })) {
      m_request = RefPtr<QtConnectProxy>();
      return;
    }
  }
  ConfigureSession(*session.Get(), inputs);

  if (m_offerSession && !m_jump && !m_nested && !m_settings->m_debugFile) OfferSession(session);
  if (session) {
    StrellCtlST ctl;
    // The debug trace (never for a jump connection): a file that cannot be
    // opened is reported and the connection goes on without it.
    if (!m_jump && m_settings->m_debugFile) {
      const RefPtr<QtStr> level = m_settings->m_debugLevel;
      OpenTraceFileGuarded(ThreadFailurePoster(m_logger, m_jump), [&] {
        AttachSshTextTrace(ctl, m_settings->m_debugFile->AsSeq(), level ? level->AsSeq() : SeqPtr<WCHAR>());
      });
    }
    AddSession(ctl, static_cast<OwnPtr<StrellComponent>&&>(session), false);
    ctl.Run();
  }
  m_request = RefPtr<QtConnectProxy>();
  if (m_finalError) {
    Post<ConnectionStoppedLog>(m_logger, m_jump, [&](ConnectionStoppedLog& l) {
      l.m_withError = true;
      l.m_error.SetQtError(m_finalError);
    });
    return;
  }
  Post<ConnectionStoppedLog>(m_logger, m_jump);
}

}  // namespace SshClient

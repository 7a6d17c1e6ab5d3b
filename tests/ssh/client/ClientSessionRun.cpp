/*
 * Runs one client session to its end on the calling thread and writes the outcome back into the
 * caller's ClientRun. Execute prepares the events, the hook and the connect request, then runs a
 * controller with a Host on it. The Host copies the inputs from the ClientRun into a new session,
 * adds it as its child and waits for its end. Meanwhile a watchdog thread shares only the abortive
 * event, the timedOut flag and a locked done flag with the run.
 */
#include "tests/ssh/client/ClientSessionRun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/QuantaStore.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtCrypt.h"
#include "ssh/client/SshClientAlgs.h"

namespace clientrun {

namespace {

RefPtr<QtStr> Text(const std::string& s) { return RefPtr<QtStr>(new QtStr(W(s).AsSeq())); }

// Adds the session as its child and waits for its end.
class Host : public StrellComponent {
 public:
  explicit Host(ClientRun& r) : m_inEnd(this, QuantaStore::kNeverFull), m_r(r) {}
  void Run() override {
    StrellCtlST& ctl = *GetController();
    // The raw pointer stays in use after AddComponent has taken ownership: the interfaces are read
    // through it before the host starts to wait.
    StrellSshClientSession* s = m_r.make ? m_r.make(m_r.jump, m_r.mask) : new StrellSshClientSession(m_r.jump, m_r.mask);
    s->m_settings = m_r.settings;
    if (m_r.logger) s->m_logger = RefPtr<SshClient::Logger>(m_r.events.Get());
    s->m_handler = m_r.handler;
    s->m_authSupport = m_r.support;
    s->m_hostKeyCallback = m_r.callback;
    s->m_sessionIdHandler = m_r.sessionId;
    if (m_r.triggers) {
      // The flag is false here and true for the pipes below: Execute closes these two events
      // itself after the controller has ended.
      s->m_abortiveEvent = RefPtr<QtHandle>(new QtHandle(m_r.m_abortive, false));
      s->m_gracefulEvent = RefPtr<QtHandle>(new QtHandle(m_r.m_graceful, false));
    }
    s->m_connectRequest = m_r.request;
    // One pipe end alone is ignored. Execute applies the same test before it builds a default
    // connect request.
    if (m_r.pipeRead && m_r.pipeWrite) {
      s->m_pipeRead = RefPtr<QtHandle>(new QtHandle(m_r.pipeRead, true));
      s->m_pipeWrite = RefPtr<QtHandle>(new QtHandle(m_r.pipeWrite, true));
    }
    StrellLinks l;
    l.Add(&s->GetErrorOutPort(), &m_inEnd);
    try {
      ctl.AddComponent(OwnPtr<StrellComponent>(s), SeqPtr<WCHAR>(u"session"), l, ComponentRole::Dependent);
    } catch (const WException& x) {
      // After a failed set-up there is no end to wait for; error stays as it was and the
      // interfaces are not filled in.
      m_r.setupError = N(x.GetDescription());
      return;
    }
    for (uint32_t i = 0; i < StrellSshClientSession::kNrInterfaces; ++i) m_r.interfaces[i] = s->m_interfaces[i];
    try {
      InPort* in = &m_inEnd;
      RefPtr<Quantum> q = ctl.WaitQuantum(&in, 1);
      if (auto* e = q.DynCast<QtError>()) m_r.error = logintest::ErrorText(*e);
    } catch (WaitAbandoned&) {
      // Ended without an error.
    }
  }
  AutoInPort<QtError> m_inEnd;

 private:
  ClientRun& m_r;
};

}  // namespace

void HookedEvents::Log(const RefPtr<SshClient::Log>& e) {
  // The event is stored before the hook runs, so a hook that reads Codes() already finds it there.
  Events::Log(e);
  if (m_hook) m_hook(*e.Get());
}

std::string ClientRun::Trace() const {
  std::string s = "error: " + error + (setupError.empty() ? "" : "; set-up: " + setupError) + "; events:";
  if (events)
    for (const auto& e : events->m_events) s += "\n  " + std::to_string(e->m_type) + " " + N(e->Describe().AsSeq());
  return s;
}

RefPtr<QtConnectProxy> ConnectRequest(int port, uint32_t proxyType, uint16_t proxyPort, const std::string& user,
                                      const std::string& pass) {
  RefPtr<QtConnect> c(new QtConnect);
  c->m_host = RefPtrConst<QtStr>(Text("127.0.0.1").Get());
  c->m_port = static_cast<uint16_t>(port);
  c->m_preferredIPversion = 1;
  RefPtr<QtConnectProxy> r(new QtConnectProxy);
  r->m_connect = RefPtrConst<QtConnect>(c.Get());
  r->m_proxyType = static_cast<ProxyType>(proxyType);
  // With type 0 the proxy fields keep their defaults, and proxyPort, user and pass are ignored.
  if (proxyType != 0) {
    r->m_proxyHost = RefPtrConst<QtStr>(Text("127.0.0.1").Get());
    r->m_proxyPort = proxyPort;
    r->m_proxyUser = RefPtrConst<QtStr>(Text(user).Get());
    RefPtr<QtCrypt> crypt(new QtCrypt);
    crypt->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(pass.data()), pass.size()),
                           u"client session test");
    r->m_proxyPass = RefPtrConst<QtCrypt>(crypt.Get());
  }
  return r;
}

RefPtr<SshClient::Settings> ClientSettings(const std::string& user, const std::vector<RefPtr<SshClient::Auth>>& methods,
                                           int port, const std::string& kex) {
  RefPtr<SshClient::Settings> s = logintest::LoginSettings(user, methods);
  s->m_connect->m_port = static_cast<uint16_t>(port);
  s->m_kexAlgs = Text(kex);
  s->m_hostKeyAlgs = Text("ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256");
  s->m_encrAlgs = Text("aes128-ctr");
  s->m_macAlgs = Text("hmac-sha2-256");
  s->m_comprAlgs = Text("none");
  s->m_version = Text("client session test");
  // Only what a test turns on is used.
  s->m_noGlobalSettings = true;
  return s;
}

void Execute(ClientRun& r) {
  r.events = RefPtr<HookedEvents>(new HookedEvents);
  // Manual-reset and initially unset: once fired, an event stays set, so a request made before the
  // session waits on it is not lost.
  r.m_graceful = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  r.m_abortive = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  r.events->m_hook = [&r](SshClient::Log& e) {
    if (r.onEvent) r.onEvent(e, r);
  };
  if (!r.request && r.settings && !(r.pipeRead && r.pipeWrite)) r.request = ConnectRequest(r.settings->m_connect->m_port);

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    // The predicate makes a notification that comes before this wait count too. With the default
    // of 30000 the abort comes after 30 seconds, and it reaches the session only if triggers is
    // set.
    if (!cv.wait_for(lock, std::chrono::milliseconds(r.timeoutMs), [&] { return done; })) {
      r.timedOut = true;
      SetEvent(r.m_abortive);
    }
  });
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new Host(r)), SeqPtr<WCHAR>(u"host"));
    ctl.Run();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  // The watchdog may still be about to set the abortive event, so it must have ended before the
  // handles are closed.
  watchdog.join();
  CloseHandle(r.m_graceful);
  CloseHandle(r.m_abortive);
  r.m_graceful = r.m_abortive = nullptr;
}

}  // namespace clientrun

// A client session for tests: the session graph of CreateSessionComponents
// over a proxy connector (direct or through a proxy), a pinned host key, the
// user authentication with the settings, logger and user-input handler the
// test gives, and a hook that runs on the session's fiber once the server
// has accepted the login (for tests of what follows it).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/TextConv.h"
#include "framework/QtOutPort.h"
#include "framework/QuantaStore.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtConnected.h"
#include "platform/Time.h"
#include "ssh/connection/StrellSshClientUserAuth.h"
#include "ssh/connection/StrellSshConnection.h"
#include "ssh/messages/QtSshHostKey.h"
#include "ssh/messages/QtSspiResult.h"
#include "ssh/transport/SshKexHandlerFactory.h"
#include "ssh/transport/StrellSshSession.h"
#include "ssh/transport/StrellSshTransport.h"

class StrellProxyConnector;
class StrellHandleReader;
class StrellHandleWriter;

namespace logintest {

inline ncwstring W(const std::string& s) {
  ncwstring w;
  Utf8ToUtf16(SeqPtr<char>(s.data(), s.size()), w);
  return w;
}
inline std::string N(SeqPtr<WCHAR> w) {
  basic_ncstring<char> n;
  Utf16ToUtf8(w, n);
  return std::string(n.data(), n.size());
}

// Keeps every event.
class Events : public SshClient::Logger {
 public:
  void Log(const RefPtr<SshClient::Log>& e) override { m_events.push_back(e); }
  std::vector<int> Codes() const {
    std::vector<int> c;
    for (const auto& e : m_events) c.push_back(e->m_type);
    return c;
  }
  template <class E>
  std::vector<E*> All() const {
    std::vector<E*> out;
    for (const auto& e : m_events)
      if (auto* x = dynamic_cast<E*>(e.Get())) out.push_back(x);
    return out;
  }
  std::vector<RefPtr<SshClient::Log>> m_events;
};

struct LoginSetup {
  int port = 0;
  std::string pinnedBlob;  // the host key the server must present
  std::string kex = "curve25519-sha256";
  std::string hostKeyAlg = "ssh-ed25519";
  std::string cipher = "aes128-ctr";
  std::string mac = "hmac-sha2-256";
  std::string compression = "none";
  RefPtr<SshClient::Settings> settings;
  RefPtr<SshClient::UserInputHandler> input;
  // The SSH agents of SSH_AUTH_SOCK are asked for keys and signatures.
  bool agents = false;
  // A proxy between the client and the server: its type (2 SOCKS5, ...),
  // port on 127.0.0.1, user and password; type 0 connects directly.
  uint32_t proxyType = 0;
  uint16_t proxyPort = 0;
  std::string proxyUser, proxyPass;
  RefPtr<QtSshOptions> options;
  // A key-exchange factory in place of the ECDH one over `kex`: given the
  // host-key reply port and the port that hands a GSS exchange's security
  // context to the user authentication (for "gssapi-keyex").
  std::function<RefPtr<SshKexHandlerFactory>(RefPtr<QtOutPort<QtSshHostKey>>, RefPtr<QtOutPort<QtSspiResult>>)>
      kexFactory;
  // A byte stream of two handles (read, write) in place of the TCP
  // connection: the session then reaches its server through them, as a
  // second connection does through a tunnel of the first. Owned by the
  // session once given.
  HANDLE streamRead = nullptr, streamWrite = nullptr;
  // Adds the connection component to the graph (for tests of channels).
  bool connection = false;
  // Runs on the session's fiber before the login starts.
  std::function<void(class LoginSession&)> beforeLogin;
  // Runs on the session's fiber after the login succeeded.
  std::function<void(class LoginSession&)> afterLogin;
  uint64_t timeoutMs = 30000;
  // Acknowledges every receive of the TCP connection at once, as the
  // product's client session does (StrellSshClientSession::AckEveryReceive).
  bool ackEveryReceive = false;
};

struct LoginOutcome {
  bool success = false;
  // "class/code text" of the error that ended the session, if any.
  std::string error;
  RefPtr<Events> events;
  std::string Trace() const {
    std::string s = "error: " + error + "; events:";
    if (events)
      for (int c : events->Codes()) s += " " + std::to_string(c);
    return s;
  }
};

inline std::string ErrorText(const QtError& e) {
  RefPtrConst<QtStr> d(e.m_desc);
  return std::to_string(uint32_t(e.m_cls)) + "/" + std::to_string(e.m_code) + " " + (d ? N(d->AsSeq()) : "");
}

// Settings for a login to 127.0.0.1 as the user with the methods in order.
RefPtr<SshClient::Settings> LoginSettings(const std::string& user, const std::vector<RefPtr<SshClient::Auth>>& methods);

class LoginSession : public StrellSshSession {
 public:
  LoginSession(const LoginSetup& s, LoginOutcome& out);
  void SetUpChildren() override;
  void RunClient() override;
  StrellSshClientUserAuth* UserAuth() const { return m_userAuth; }
  StrellSshConnection* Connection() const { return m_connection; }
  StrellSshTransport* Transport() const { return m_transport; }
  // Accepts the host key when it is the pinned one, refuses it otherwise.
  void AnswerHostKey(const QtSshHostKey& k);
  // Waits up to `ms` for one of `ports` or a host key (a re-exchange during
  // a long transfer asks again: every GiB by default) and answers the host
  // keys that came.
  void WaitAnsweringHostKeys(InPort* const* ports, size_t count, uint32_t ms);

  AutoInPort<QtSshHostKey> m_inHostKey;
  AutoInPort<QtError> m_inAuthError;
  AutoInPort<QtError> m_inConnectError;
  AutoInPort<QtConnected> m_inConnected;

 private:
  RefPtr<QtConnectProxy> Request() const;

  const LoginSetup& m_s;
  LoginOutcome& m_out;
  StrellProxyConnector* m_connector = nullptr;
  StrellHandleReader* m_handleReader = nullptr;
  StrellHandleWriter* m_handleWriter = nullptr;
  StrellSshClientUserAuth* m_userAuth = nullptr;
  StrellSshConnection* m_connection = nullptr;
  StrellSshTransport* m_transport = nullptr;
};

LoginOutcome RunLogin(const LoginSetup& s);

}  // namespace logintest

// A remote-SFTP provider under a real controller, whose connections are
// served by the scripted SFTP client (tests/ssh/client/ScriptedSftpClient.h):
// every session start makes a new scripted server on the new session's
// exchange and answers with the VERSION the test asks for. The test can end
// the current server (as a lost connection does) and refuse new ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/ssh/client/ScriptedSftpClient.h"
#include "tests/ssh/client/SftpRelay.h"
#include "tests/vfs/ProviderDriver.h"
#include "tests/vfs/WinProviderDriver.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"

namespace sftpprov {

// A session's one look, beside its root path's REALPATH, at the links that
// stand on most servers: no request of the test's own.
inline bool IsKnownLinkLook(const QuantumS* q) {
  const QtStr* path = nullptr;
  if (auto* l = dynamic_cast<const QtSftpLStat*>(q)) path = l->m_path.Get();
  if (auto* l = dynamic_cast<const QtSftpReadLink*>(q)) path = l->m_path.Get();
  if (auto* r = dynamic_cast<const QtSftpRealPath*>(q)) path = r->m_originalPath.Get();
  if (!path) return false;
  const SeqPtr<WCHAR> p = path->AsSeq();
  for (const char16_t* known : KroSftpNames::kKnownLinks)
    if (std::u16string_view(known) == std::u16string_view(p.data(), p.size())) return true;
  return false;
}

using vfstest::Str;

class ScriptedConnector : public StrellKroSftp::Connector {
 public:
  class Conn : public StrellKroSftp::Connection, public SshClient::Sftp::Session::Starter {
   public:
    explicit Conn(ScriptedConnector& owner) : m_owner(owner) {}
    RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarter() override {
      if (m_owner.refuse) return nullptr;
      return RefPtr<SshClient::Sftp::Session::Starter>(this);
    }
    void Stop() override { ++m_owner.stops; }
    void StartSession(const RefPtr<SshClient::Sftp::Session::Exchange>& exchange,
                      const RefPtr<SshClient::Sftp::Session::Callbacks>& callbacks, const RefPtr<QtStr>&,
                      uint32_t) override {
      m_owner.servers.push_back(std::make_unique<sftptest::ScriptedSftpClient>(exchange));
      sftptest::ScriptedSftpClient& server = *m_owner.servers.back();
      server.m_file = m_owner.file;
      if (m_owner.answer) server.SetAnswer(m_owner.answer);
      server.HoldUntil(m_owner.holdUntil);
      server.m_realPathByAnswer = m_owner.realPathByAnswer;
      {
        CsLock lock(exchange->m_lock);
        exchange->m_serverVersionText = RefPtr<QtStr>(new QtStr(u"SSH-2.0-OpenSSH_9.2p1 Debian-2"));
        exchange->m_started = true;
      }
      callbacks->OnChannelOpened();
      callbacks->OnRequestAccepted();
      RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
      for (const std::string& name : m_owner.extensions)
        pairs->Add(RefPtrConst<QtSftpExtensionPair>(new QtSftpExtensionPair(
            RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(std::u16string(name.begin(), name.end()).c_str()))), sftptest::BytesOf("1"))));
      if (!m_owner.supported2Extensions.empty()) {
        // Everything supported, and the extensions the test names.
        auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
        std::string blob = be32(~0u) + be32(~0u) + be32(~0u) + be32(~0u) + be32(0) + "\xff\xff\xff\xff" + be32(0) +
                           be32(uint32_t(m_owner.supported2Extensions.size()));
        for (const std::string& e : m_owner.supported2Extensions) blob += be32(uint32_t(e.size())) + e;
        pairs->Add(RefPtrConst<QtSftpExtensionPair>(
            new QtSftpExtensionPair(RefPtr<QtStr>(new QtStr(u"supported2")), sftptest::BytesOf(blob))));
      }
      callbacks->OnVersion(RefPtr<QtSftpVersion>(new QtSftpVersion(m_owner.version, pairs)));
    }

   private:
    ScriptedConnector& m_owner;
  };

  RefPtr<StrellKroSftp::Connection> Connect(const RefPtr<SshClient::Settings>& settings,
                                            const RefPtr<StrellKroSftp::SshLogger>&) override {
    ++connects;
    lastSettings = settings;
    return RefPtr<StrellKroSftp::Connection>(new Conn(*this));
  }

  // The server of the current session.
  sftptest::ScriptedSftpClient& Server() { return *servers.back(); }
  // Ends the current server as a dropped connection does: what it holds
  // and what comes later fail with status 7.
  void DropConnection() { servers.back()->Stop(); }

  uint32_t version = 6;
  // Extension names the VERSION announces (data "1").
  std::vector<std::string> extensions;
  // Extension names of a "supported2" announcement (version 5 and up).
  std::vector<std::string> supported2Extensions;
  bool refuse = false;
  size_t holdUntil = 0;
  // REALPATH goes to the answer too (else every path resolves to "/", and
  // a mount's root has nothing outside).
  bool realPathByAnswer = false;
  std::string file;
  sftptest::ScriptedSftpClient::Answer answer;
  int connects = 0;
  int stops = 0;
  RefPtr<SshClient::Settings> lastSettings;
  std::vector<std::unique_ptr<sftptest::ScriptedSftpClient>> servers;
};

// Connections to a real SFTP server: each one a relay thread (the SFTP
// client's starter over a stand-in for the SSH connection) that runs the
// server program as a child for the "sftp" subsystem.
class RelayConnector : public StrellKroSftp::Connector {
 public:
  explicit RelayConnector(std::vector<std::string> argv) : m_argv(std::move(argv)) {}

  class Conn : public StrellKroSftp::Connection {
   public:
    explicit Conn(std::vector<std::string> argv) : s(std::make_shared<relaytest::RelayScript>()) {
      s->program = [argv](const std::string& request, const std::string& text) {
        return request == "subsystem" && text == "sftp" ? argv : std::vector<std::string>();
      };
      thread.reset(new relaytest::RelayThread(s));
    }
    ~Conn() override { thread->Join(); }
    RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarter() override { return thread->Starter(); }
    // The child goes; the channel and the relay end with it.
    void Stop() override { Kill(); }
    void Kill() {
      std::function<void()> kill;
      {
        std::lock_guard<std::mutex> g(s->mutex);
        kill = s->kill;
      }
      if (kill) kill();
    }

    std::shared_ptr<relaytest::RelayScript> s;
    std::unique_ptr<relaytest::RelayThread> thread;
  };

  RefPtr<StrellKroSftp::Connection> Connect(const RefPtr<SshClient::Settings>&,
                                            const RefPtr<StrellKroSftp::SshLogger>&) override {
    ++connects;
    current = RefPtr<Conn>(new Conn(m_argv));
    return RefPtr<StrellKroSftp::Connection>(current);
  }

  int connects = 0;
  RefPtr<Conn> current;

 private:
  std::vector<std::string> m_argv;
};

// Runs a provider on any connector with the mount tree.
// With logPort, the records go through it (a KroLogPort keeps a level).
inline void RunWith(const RefPtr<StrellKroSftp::Connector>& connector, RefPtr<QtNameValueTree> tree,
                    const wintest::WinDriver::Body& body, StrellKroSftp** providerOut = nullptr,
                    RefPtr<QtOutPort<QtKroLog>> logPort = RefPtr<QtOutPort<QtKroLog>>()) {
  StrellCtlST ctl;
  auto* provider = new StrellKroSftp(connector);
  if (providerOut) *providerOut = provider;
  auto* driver = new wintest::WinDriver(provider, [&](wintest::WinDriver& d) {
    d.Init(tree);
    body(d);
  });
  if (logPort) driver->UseLogPort(std::move(logPort));
  ctl.AddComponent(OwnPtr<StrellComponent>(driver), u"kroRoot");
  ctl.Run();
}

// A mount tree: MountPath /m, the Ssh group with a host, and more keys.
inline RefPtr<QtNameValueTree> MountTree(std::vector<RefPtr<QtNameValueTree>> more = {},
                                         const char16_t* rootPath = u"/data") {
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  nested->Add(RefPtrConst<QtNameValueTree>(vfstest::Node(u"MountPath", u"/m")));
  if (rootPath) nested->Add(RefPtrConst<QtNameValueTree>(vfstest::Node(u"RootPath", rootPath)));
  bool hasSsh = false;
  for (const RefPtr<QtNameValueTree>& n : more) {
    hasSsh = hasSsh || n->m_name->AsSeq().Equals(SeqPtr<WCHAR>(u"Ssh"));
    nested->Add(RefPtrConst<QtNameValueTree>(n));
  }
  if (!hasSsh)
    nested->Add(RefPtrConst<QtNameValueTree>(
        vfstest::Node(u"Ssh", nullptr, vfstest::Children({{u"Host", u"127.0.0.1"}}))));
  return vfstest::Node(u"Provider", u"StrellKroSftp", nested);
}

// Runs a provider on the scripted connector with the mount tree.
inline void RunSftp(const RefPtr<ScriptedConnector>& connector, RefPtr<QtNameValueTree> tree,
                    const wintest::WinDriver::Body& body) {
  RunWith(RefPtr<StrellKroSftp::Connector>(connector), std::move(tree), body);
}

}  // namespace sftpprov

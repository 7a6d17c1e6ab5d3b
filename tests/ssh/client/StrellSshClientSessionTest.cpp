// The client session's graph: one key-exchange factory per run of names of
// one family, the GSS names left out without a target name, the byte
// stream's ends, the disconnect triggers and the parts the interface mask
// selects.
#include "ssh/client/StrellSshClientSession.h"

#include <gtest/gtest.h>

#include "platform/Handle.h"
#include "platform/Pipe.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/client/SshClientAlgs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridgeManager.h"
#include "ssh/client/managers/pxr/StrellPxrClientManager.h"
#include "ssh/client/managers/spks/StrellSpksClientManager.h"
#include "ssh/client/managers/term/StrellTermClientManager.h"
#include "ssh/client/managers/tnl/SshClientTunnel.h"
#include "ssh/transport/StrellSshKexDhClient.h"
#include "ssh/transport/StrellSshKexEcdhClient.h"
#include "ssh/transport/StrellSshKexSspiClient.h"
#include "ssh/transport/StrellSshTransport.h"
#include "tests/ssh/client/ClientSessionRun.h"

using namespace clientrun;

namespace {

// Takes the first GSS name from the client's own list, so no test spells one out. With a single
// name there is no comma, find gives npos and substr returns the whole text; an empty list gives
// an empty string.
std::string FirstGssName() {
  const auto& gss = SshClient::Algs::Get().m_gssKexAlgs;
  std::string s = N(gss.AsSeq());
  return s.substr(0, s.find(','));
}

// Anything that is neither Gss nor Dh reads as "ecdh", so a family added to the enum would show up
// under that label until it gets a branch here.
std::string Family(SshClient::KexFamily f) {
  return f == SshClient::KexFamily::Gss ? "gss" : f == SshClient::KexFamily::Dh ? "dh" : "ecdh";
}

// Calls the grouping directly, without a session, and renders each run as family, space, names,
// for example "dh diffie-hellman-group14-sha256". RunClient below writes factories in the same
// form, so the expectations of both tests read alike.
std::vector<std::string> Runs(const std::string& kex) {
  const auto& a = SshClient::Algs::Get();
  std::vector<std::string> out;
  for (const auto& r : SshClient::GroupKexNames(W(kex).AsSeq(), a.m_gssKexAlgs.AsSeq(), a.m_dhKexAlgs.AsSeq()))
    out.push_back(Family(r.family) + " " + N(r.names.AsSeq()));
  return out;
}

// Records the graph the set-up built and ends at once.
struct Graph {
  std::vector<std::string> factories;  // class and names, in registration order
  std::vector<std::string> byteSink;   // the components the session's abort feeds
  std::vector<std::string> triggers;   // the components that feed in-ports 3 and 4
  std::vector<std::string> started;    // the components the start trigger reaches
};

// The set-up runs as in the real session; only RunClient is replaced, and it does not call the
// base version. The results go into a Graph held by reference because the test reads them after
// the run, so that Graph has to outlive the session.
class InspectedSession : public StrellSshClientSession {
 public:
  InspectedSession(bool jump, uint32_t mask, Graph& g) : StrellSshClientSession(jump, mask), m_g(g) {}
  void RunClient() override {
    // The transport is reached as the owner of the first end point on m_outAlgs, so this relies on
    // the set-up having connected that port to the transport before RunClient is called.
    auto* t = dynamic_cast<StrellSshTransport*>(m_outAlgs.At(0)->m_owner);
    for (const auto& f : t->m_kexFactories) {
      // The kind comes from the factory's class, not from its names, so a run handed to the wrong
      // factory class fails the comparison. A class outside the three is recorded as "?", which
      // matches no expected entry.
      std::string kind = dynamic_cast<Factory_StrellSshKexSspiClient*>(f.Get())  ? "gss"
                         : dynamic_cast<Factory_StrellSshKexDhClient*>(f.Get())  ? "dh"
                         : dynamic_cast<Factory_StrellSshKexEcdhClient*>(f.Get()) ? "ecdh"
                                                                                   : "?";
      m_g.factories.push_back(kind + " " + N(f->KexName()));
    }
    for (uint64_t i = 0; i < m_outAbort.Size(); ++i) m_g.byteSink.push_back(N(m_outAbort.At(i)->m_owner->GetName().AsSeq()));
    // The two ports are cast to their common base so that one list can hold both. The graceful
    // port comes first, which fixes the order of the names that the trigger test compares.
    for (InPort* in : {static_cast<InPort*>(&m_inGracefulTrigger), static_cast<InPort*>(&m_inAbortiveTrigger)})
      for (uint64_t i = 0; i < in->EndPointList<OutPort>::Size(); ++i)
        m_g.triggers.push_back(N(in->EndPointList<OutPort>::At(i)->m_owner->GetName().AsSeq()));
    // Names are recorded in the order of the end points, and the manager test compares that order
    // too, so connecting the managers in another sequence changes its result.
    for (uint64_t i = 0; i < m_outStartTrigger.Size(); ++i)
      m_g.started.push_back(N(m_outStartTrigger.At(i)->m_owner->GetName().AsSeq()));
  }
  Graph& m_g;
};

// Prepares a run without executing it, so a test can still change triggers or pipe handles before
// Execute. The default mask of 0 asks for no interface.
ClientRun Inspect(Graph& g, const std::string& kex, uint32_t mask = 0) {
  ClientRun r;
  r.settings = ClientSettings("nobody", {}, 1, kex);
  r.mask = mask;
  // The lambda holds the Graph by reference and is called later than this function returns, so the
  // caller's Graph must stay alive until Execute is done.
  r.make = [&g](bool jump, uint32_t m) -> StrellSshClientSession* { return new InspectedSession(jump, m, g); };
  return r;
}

// A stand-in for a manager: a source that publishes an object and waits for
// its start trigger.
struct PublishedThing : public RefCountable {};
class TriggeredPart : public StrellComponent {
 public:
  TriggeredPart() : m_inStart(this) {}
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override {}
  AutoInPort<QtTrigger> m_inStart;
};
// The arguments are unused, since the part is the same for any session. The raw pointer is kept
// because m_inStart is not reachable through StrellComponent; startTrigger points into the
// component that p.component owns and is valid only while that component lives.
SshClient::SessionPart MakeTriggeredPart(const RefPtr<SshClient::ActivityTracker>&, bool, uint32_t) {
  SshClient::SessionPart p;
  auto* c = new TriggeredPart;
  p.component = OwnPtr<StrellComponent>(c);
  p.published = RefPtr<RefCountable>(new PublishedThing);
  p.startTrigger = &c->m_inStart;
  return p;
}

}  // namespace

TEST(StrellSshClientSession, KexNamesGroupIntoRunsOfOneFamily) {
  const std::string gss = FirstGssName();
  // An empty name would turn the GSS cases below into lists that begin with a comma, so the test
  // stops here instead.
  ASSERT_FALSE(gss.empty());
  struct Case {
    std::string kex;
    std::vector<std::string> runs;
  } cases[] = {
      // A family that returns after another starts a factory of its own.
      {"ecdh-sha2-nistp256,diffie-hellman-group14-sha256,curve25519-sha256",
       {"ecdh ecdh-sha2-nistp256", "dh diffie-hellman-group14-sha256", "ecdh curve25519-sha256"}},
      {"curve25519-sha256,ecdh-sha2-nistp521", {"ecdh curve25519-sha256,ecdh-sha2-nistp521"}},
      {"diffie-hellman-group16-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256",
       {"dh diffie-hellman-group16-sha512,diffie-hellman-group14-sha256"}},
      {gss + ",curve25519-sha256", {"gss " + gss, "ecdh curve25519-sha256"}},
      // Any name that is neither GSS nor DH goes to the ECDH factory.
      {"no-such-kex", {"ecdh no-such-kex"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kex);
    EXPECT_EQ(Runs(c.kex), c.runs);
  }
  // The GSS name stands both first and last, so this shows that each occurrence goes and that no
  // stray comma stays at either end.
  EXPECT_EQ(N(SshClient::RemoveKexNames(W(gss + ",curve25519-sha256," + gss).AsSeq(),
                                        SshClient::Algs::Get().m_gssKexAlgs.AsSeq())
                  .AsSeq()),
            "curve25519-sha256");
}

TEST(StrellSshClientSession, SetUpRegistersOneFactoryPerRun) {
  const std::string gss = FirstGssName();
  struct Case {
    std::string kex;
    std::vector<std::string> factories;
    // Counted per set-up, not per name: the third case lists the GSS name twice and still expects
    // one event. In the last case nothing is left after the removal, so there are no factories,
    // yet the set-up reports no error.
    int gssIgnored;  // events 16
  } cases[] = {
      {"ecdh-sha2-nistp256,diffie-hellman-group14-sha256,curve25519-sha256",
       {"ecdh ecdh-sha2-nistp256", "dh diffie-hellman-group14-sha256",
        "ecdh curve25519-sha256,curve25519-sha256@libssh.org"},
       0},
      {"curve25519-sha256,ecdh-sha2-nistp521",
       {"ecdh curve25519-sha256,ecdh-sha2-nistp521,curve25519-sha256@libssh.org"},
       0},
      // GSS names without a target name: left out, the rest unchanged.
      {gss + ",curve25519-sha256," + gss + ",diffie-hellman-group14-sha256",
       {"ecdh curve25519-sha256,curve25519-sha256@libssh.org", "dh diffie-hellman-group14-sha256"},
       1},
      {gss, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kex);
    Graph g;
    ClientRun r = Inspect(g, c.kex);
    Execute(r);
    EXPECT_EQ(r.setupError, "");
    EXPECT_EQ(g.factories, c.factories);
    EXPECT_EQ(r.events->All<SshClient::KexGssAlgsIgnoredLog>().size(), size_t(c.gssIgnored));
    if (c.gssIgnored) {
      EXPECT_EQ(r.events->All<SshClient::KexGssAlgsIgnoredLog>()[0]->m_reason, 0);
    }
  }
}

TEST(StrellSshClientSession, StreamEndsAndTriggers) {
  {
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256");
    Execute(r);
    // The whole list is compared, so a second component fed by the abort port would fail this as
    // well.
    EXPECT_EQ(g.byteSink, std::vector<std::string>{"host/session/connector"});
    EXPECT_EQ(g.triggers, (std::vector<std::string>{"host/session/gracefulDisconnector",
                                                    "host/session/abortiveDisconnector"}));
  }
  {
    // No disconnect events: no triggers.
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256");
    // Has to be changed before Execute, because the graph is recorded during the run.
    r.triggers = false;
    Execute(r);
    EXPECT_TRUE(g.triggers.empty());
  }
  {
    // Both pipe handles: a handle writer in place of the connector.
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256");
    // Two pipes, one per direction: the session gets the read end of the first and the write end
    // of the second, while the test keeps the opposite ends.
    HANDLE otherWrite = nullptr, otherRead = nullptr;
    ASSERT_TRUE(CreatePipe(&r.pipeRead, &otherWrite, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&otherRead, &r.pipeWrite, nullptr, 0));
    Execute(r);
    // The test's ends are closed only after the run; closed earlier, the session would hold pipes
    // whose other side is already broken.
    CloseHandle(otherWrite);
    CloseHandle(otherRead);
    EXPECT_EQ(g.byteSink, std::vector<std::string>{"host/session/connectWriter"});
    EXPECT_TRUE(r.Codes().empty()) << r.Trace();
  }
}

// Each interface has a fixed slot in r.interfaces: 0 and 1 for the channel and SFTP starters, then
// 2 to 6 for the spks, FTP bridge, tunnel, terminal and pxr managers. The blocks check both that
// the requested slots are filled and that others stay empty.
TEST(StrellSshClientSession, InterfaceMaskSelectsTheParts) {
  {
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256", StrellSshClientSession::kChannelStarter);
    Execute(r);
    EXPECT_EQ(r.setupError, "");
    EXPECT_TRUE(r.interfaces[0]);
    for (uint32_t i = 1; i < StrellSshClientSession::kNrInterfaces; ++i) EXPECT_FALSE(r.interfaces[i]) << i;
  }
  {
    // The SFTP starter alone, as a remote-SFTP mount asks.
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256", StrellSshClientSession::kSftpStarter);
    Execute(r);
    EXPECT_EQ(r.setupError, "");
    for (uint32_t i = 0; i < StrellSshClientSession::kNrInterfaces; ++i) EXPECT_EQ(bool(r.interfaces[i]), i == 1) << i;
    // The cast checks the type behind the slot, which a test for non-null alone would not.
    EXPECT_TRUE(dynamic_cast<SshClient::Sftp::Session::Starter*>(r.interfaces[1].Get()));
  }
  {
    // Every manager by its bit, under its name, started by the session's
    // trigger and published as its own interface.
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256",
                          StrellSshClientSession::kSpksManager | StrellSshClientSession::kFtpBridgeManager |
                              StrellSshClientSession::kTnlManager | StrellSshClientSession::kTermManager |
                              StrellSshClientSession::kPxrManager);
    Execute(r);
    EXPECT_EQ(r.setupError, "");
    EXPECT_EQ(g.started, (std::vector<std::string>{"host/session/spksManager", "host/session/ftpBridgeManager",
                                                   "host/session/tnlManager", "host/session/termManager",
                                                   "host/session/pxrManager"}));
    EXPECT_FALSE(r.interfaces[0] || r.interfaces[1]);
    // Each slot is cast to its own manager interface, so two managers published in each other's
    // slots would fail even though all five slots are filled.
    EXPECT_TRUE(dynamic_cast<SshClient::Spks::Manager*>(r.interfaces[2].Get()));
    EXPECT_TRUE(dynamic_cast<SshClient::FtpBridge::Manager*>(r.interfaces[3].Get()));
    EXPECT_TRUE(dynamic_cast<SshClient::Tunnel::Manager*>(r.interfaces[4].Get()));
    EXPECT_TRUE(dynamic_cast<SshClient::Terminal::Manager*>(r.interfaces[5].Get()));
    EXPECT_TRUE(dynamic_cast<SshClient::Pxr::Manager*>(r.interfaces[6].Get()));
  }
  {
    // A bit that nothing serves refuses the set-up.
    const SshClient::SessionPartMaker kept =
        SshClient::SetSessionPartMaker(StrellSshClientSession::kSpksManager, nullptr);
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256", StrellSshClientSession::kSpksManager);
    Execute(r);
    // The replaced maker outlasts the session, so the kept one is put back right after the run;
    // otherwise later set-ups asking for this bit would still find nothing to serve it.
    SshClient::SetSessionPartMaker(StrellSshClientSession::kSpksManager, kept);
    EXPECT_EQ(r.setupError, "StrellSshClientSession: no component serves the interface spksManager");
  }
  {
    // A manager that a subsystem plugs in, with its start trigger.
    const SshClient::SessionPartMaker kept =
        SshClient::SetSessionPartMaker(StrellSshClientSession::kTermManager, &MakeTriggeredPart);
    Graph g;
    ClientRun r = Inspect(g, "curve25519-sha256", StrellSshClientSession::kTermManager);
    Execute(r);
    SshClient::SetSessionPartMaker(StrellSshClientSession::kTermManager, kept);
    EXPECT_EQ(r.setupError, "");
    // Only slot 5, the terminal manager's, may be filled: the bit decides the slot, whichever
    // maker serves it.
    for (uint32_t i = 0; i < StrellSshClientSession::kNrInterfaces; ++i) EXPECT_EQ(bool(r.interfaces[i]), i == 5) << i;
    // The slot holds the very kind of object the plugged-in maker put in p.published, which shows
    // that the replacement was used and not the built-in terminal manager.
    EXPECT_TRUE(dynamic_cast<PublishedThing*>(r.interfaces[5].Get()));
  }
}

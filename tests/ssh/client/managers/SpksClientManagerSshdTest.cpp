// The public-key subsystem client against a real OpenSSH sshd whose
// "publickey" subsystem is tests/ssh/client/managers/publickey_subsystem.py
// over the user's authorized_keys (no Debian package serves it). The
// manager runs on the logged-in connection; a client thread drives it
// through its Manager, as an application would.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Wait.h"
#include "ssh/client/managers/spks/StrellSpksClientManager.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/client/managers/ManagerSession.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;

namespace {

RefPtrConst<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(s.size());
  if (!s.empty()) memcpy(b->GetWritable().p_, s.data(), s.size());
  return RefPtrConst<QtBytes>(b.Get());
}

std::string AsString(const RefPtrConst<QtBytes>& b) {
  if (!b) return std::string();
  const SeqPtr<unsigned char> d = b->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

RefPtrConst<QtStr> Str(const std::string& s) { return RefPtrConst<QtStr>(new QtStr(W(s))); }

// A key made by ssh-keygen: its file, algorithm and public blob.
struct Key {
  std::string file, alg, blob;
};

Key MakeKey(const std::string& dir, const std::string& type, const std::string& extra = "") {
  Key k;
  k.file = dir + "/key_" + type;
  if (std::system(("ssh-keygen -q -t " + type + " " + extra + " -N '' -C '' -f " + k.file).c_str()) != 0) return Key();
  std::istringstream pub(sshdpeer::ReadFile(k.file + ".pub"));
  pub >> k.alg;
  k.blob = sshdpeer::PublicKeyBlob(k.file + ".pub");
  return k;
}

RefPtr<QtSpksAdd> AddOf(const Key& k, const std::string& comment) {
  RefPtr<QtVectS<QtSpksAddAttribute>> attrs(new QtVectS<QtSpksAddAttribute>);
  attrs->Add(RefPtrConst<QtSpksAddAttribute>(new QtSpksAddAttribute(Str("comment"), Bytes(comment), false)));
  return RefPtr<QtSpksAdd>(
      new QtSpksAdd(Str(k.alg), Bytes(k.blob), false, RefPtrConst<QtVectS<QtSpksAddAttribute>>(attrs.Get())));
}

RefPtr<QtSpksRemove> RemoveOf(const Key& k) { return RefPtr<QtSpksRemove>(new QtSpksRemove(Str(k.alg), Bytes(k.blob))); }

// Waits for the result and returns its state (1 when it never came).
uint8_t Wait(const RefPtr<Spks::Result>& r) {
  if (WaitForSingleObject(r->GetEvent()->Get(), 30000) != WAIT_OBJECT_0) return 1;
  return r->GetState();
}

class Events : public mgrtest::EventRecorder<Spks::Logger, Spks::Log> {
 public:
  // "code" or "4/reason" per event, in order.
  std::string Codes() {
    return CodesWith([](Spks::Log& e) -> std::string {
      auto* c = dynamic_cast<Spks::ChannelClosedLog*>(&e);
      return c ? "/" + std::to_string(c->m_closeReason) : "";
    });
  }
};

class SpksSshd : public mgrtest::SshdFixture {
 protected:
  // The subsystem with the script's options; subsystem false leaves the
  // Subsystem line out.
  bool StartSshd(const std::string& options, bool subsystem = true, const std::string& extra = "") {
    std::string conf = extra;
    if (subsystem)
      conf += "Subsystem publickey /usr/bin/python3 " + std::string(KRO_SOURCE_DIR) +
              "/tests/ssh/client/managers/publickey_subsystem.py --keys " + m_dir + "/authorized_keys --log " + m_dir +
              "/starts " + options + "\n";
    return SshdFixture::StartSshd(conf);
  }
  // Logs in, adds the manager to the connection and runs the client on a
  // thread of its own; the session waits meanwhile.
  void Run(const std::function<void(Spks::Manager&)>& client) {
    LoginSetup s = Login();
    bool finished = false;
    s.afterLogin = [&](LoginSession& session) {
      finished = mgrtest::RunChannelManager<StrellSpksClientManager>(
          session, RefPtr<Spks::Logger>(m_events.Get()),
          [&](Spks::Manager& manager) {
            client(manager);
            // A channel still open at the end holds the connection's end up.
            manager.CloseChannel();
            Sleep(200);
          },
          m_channelErrors, 120000);
    };
    const LoginOutcome o = RunLogin(s);
    ASSERT_TRUE(o.success) << o.Trace();
    ASSERT_TRUE(finished);
  }
  // Whether OpenSSH's ssh logs in with the key.
  bool SshLogsIn(const Key& k) {
    const std::string cmd = "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                            "-o IdentitiesOnly=yes -o IdentityAgent=none -o ConnectTimeout=20 -p " +
                            std::to_string(m_sshd->Port()) + " -i " + k.file + " " + ProcessUser() +
                            "@127.0.0.1 true </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  int Starts() {
    const std::string s = sshdpeer::ReadFile(m_dir + "/starts");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  RefPtr<Events> m_events{new Events};
  std::string m_channelErrors;
};

TEST_F(SpksSshd, AddListRemoveOnOneChannel) {
  if (!StartSshd("")) KRO_PEER_MISSING(m_sshd->Why());
  std::vector<Key> keys = {MakeKey(m_dir, "ed25519"), MakeKey(m_dir, "ecdsa", "-b 384"), MakeKey(m_dir, "rsa", "-b 2048")};
  for (const Key& k : keys) ASSERT_FALSE(k.blob.empty());
  for (const Key& k : keys) EXPECT_FALSE(SshLogsIn(k)) << k.alg;
  Run([&](Spks::Manager& m) {
    for (size_t i = 0; i < keys.size(); ++i) {
      RefPtr<Spks::Result> r = m.Add(AddOf(keys[i], "key " + std::to_string(i)));
      EXPECT_EQ(Wait(r), 0) << keys[i].alg << " " << N(r->GetErrorInfo().Describe().AsSeq());
      EXPECT_EQ(r->GetVersion(), 2u);
      EXPECT_FALSE(r->GetPublicKeys());
    }
    for (const Key& k : keys) EXPECT_TRUE(SshLogsIn(k)) << k.alg;

    RefPtr<Spks::Result> list = m.List();
    ASSERT_EQ(Wait(list), 0);
    RefPtr<QtVectS<QtSpksPublicKey>> got = list->GetPublicKeys();
    ASSERT_TRUE(got);
    // The login key first, then the three in the order they were added.
    ASSERT_EQ(got->Size(), 4u);
    for (size_t i = 0; i < keys.size(); ++i) {
      const QtSpksPublicKey& pk = *got->At(i + 1);
      EXPECT_EQ(N(pk.m_algorithm->AsSeq()), keys[i].alg);
      EXPECT_EQ(AsString(pk.m_publicKey), keys[i].blob);
      ASSERT_TRUE(pk.m_attributes);
      ASSERT_EQ(pk.m_attributes->Size(), 1u);
      EXPECT_EQ(N(pk.m_attributes->At(0)->m_name->AsSeq()), "comment");
      EXPECT_EQ(AsString(pk.m_attributes->At(0)->m_value), "key " + std::to_string(i));
    }

    // A failing status keeps the channel: the next request goes out on it.
    RefPtr<Spks::Result> again = m.Add(AddOf(keys[0], "again"));
    EXPECT_EQ(Wait(again), 8);
    ASSERT_EQ(again->GetErrorInfo().GetKind(), ErrorInfo::Kind::SpksStatus);
    EXPECT_EQ(again->GetErrorInfo().GetSpksStatus()->m_statusCode, SpksStatusCode::KeyAlreadyPresent);
    for (const Key& k : keys) EXPECT_EQ(Wait(m.Remove(RemoveOf(k))), 0) << k.alg;
    for (const Key& k : keys) EXPECT_FALSE(SshLogsIn(k)) << k.alg;
    RefPtr<Spks::Result> missing = m.Remove(RemoveOf(keys[0]));
    EXPECT_EQ(Wait(missing), 8);
    EXPECT_EQ(missing->GetErrorInfo().GetSpksStatus()->m_statusCode, SpksStatusCode::KeyNotFound);
    EXPECT_EQ(Starts(), 1);

    // Closing and asking again opens a new channel with a new exchange.
    m.CloseChannel();
    EXPECT_EQ(Wait(m.List()), 0);
    EXPECT_EQ(Starts(), 2);
  });
  EXPECT_EQ(m_events->Codes(), "1 2 3 4/5 1 2 3 4/5") << m_events->Texts();
  EXPECT_EQ(m_channelErrors, "");
}

// How the opening ends, by what the server does.
TEST_F(SpksSshd, OpeningOutcomes) {
  struct Case {
    const char* what;
    std::string options;
    bool subsystem;
    uint8_t state;
    uint32_t version;
    std::string events;
    ErrorInfo::Kind kind;
    std::string error;  // contained in the error's text
  };
  const std::vector<Case> cases = {
      {"version 3 is accepted", "--version 3", true, 0, 3, "1 2 3 4/5", ErrorInfo::Kind::None, ""},
      {"text before the version is skipped", "--banner hello", true, 0, 2, "1 2 3 4/5", ErrorInfo::Kind::None,
       ""},
      {"version 1 is refused", "--version 1", true, 7, 1, "1 2 3 4/1", ErrorInfo::Kind::None, ""},
      {"text alone", "--text-only 70000", true, 6, 0xFFFFFFFFu, "1 2 4/2", ErrorInfo::Kind::Exception,
       "No version packet in the first 65536 bytes"},
      {"no subsystem", "", false, 5, 0xFFFFFFFFu, "1 4/0", ErrorInfo::Kind::None, ""},
      {"the server ends at once", "--exit", true, 9, 0xFFFFFFFFu, "1 2 4/3", ErrorInfo::Kind::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!StartSshd(c.options, c.subsystem)) {
      KRO_PEER_MISSING(m_sshd->Why());
    }
    m_events = RefPtr<Events>(new Events);
    Run([&](Spks::Manager& m) {
      RefPtr<Spks::Result> r = m.List();
      EXPECT_EQ(Wait(r), c.state) << N(r->GetErrorInfo().Describe().AsSeq());
      EXPECT_EQ(r->GetVersion(), c.version);
      // sshd refusing a subsystem it does not know writes no standard-error
      // text: the refusal then carries none.
      EXPECT_EQ(r->GetErrorInfo().GetKind(), c.kind);
      EXPECT_NE(N(r->GetErrorInfo().Describe().AsSeq()).find(c.error), std::string::npos)
          << N(r->GetErrorInfo().Describe().AsSeq());
      EXPECT_EQ(r->GetPublicKeys() ? 1 : 0, c.state == 0 ? 1 : 0);
    });
    EXPECT_EQ(m_events->Codes(), c.events) << m_events->Texts();
  }
}

// Requests one after another on what the server makes of them: a failing
// status keeps the channel, a version refusal or a wrong packet closes it,
// and whatever closed, the next request opens a new channel.
TEST_F(SpksSshd, RequestOutcomes) {
  struct Step {
    char request;     // 'L' list, 'A' add
    uint8_t state;
    int32_t waitClose;  // before the request: wait for a close event with this reason (-1: none)
  };
  struct Case {
    const char* what;
    std::string options, extraConfig;
    std::vector<Step> steps;
    std::string events;
    int starts;
  };
  const std::vector<Case> cases = {
      {"version refused in the first answer", "--status-for 1:3", "", {{'L', 7, -1}, {'L', 7, -1}},
       "1 2 3 4/1 1 2 3 4/1", 2},
      {"version refused in a later answer", "--status-for 2:3", "", {{'L', 0, -1}, {'L', 8, -1}, {'L', 0, -1}},
       "1 2 3 4/5", 1},
      {"a key where a status belongs", "--publickey-for-add", "", {{'A', 6, -1}, {'L', 0, -1}},
       "1 2 3 4/2 1 2 3 4/5", 2},
      {"a packet nobody asked for", "--unasked", "", {{'L', 0, -1}, {'L', 0, 2}}, "1 2 3 4/2 1 2 3 4/5", 2},
      {"the server ends while idle", "--exit-after 1", "", {{'L', 0, -1}, {'L', 0, 4}}, "1 2 3 4/4 1 2 3 4/5", 2},
      {"no session channels", "", "MaxSessions 0\n", {{'L', 4, -1}}, "0", 0},
  };
  Key key = MakeKey(m_dir, "ed25519");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!StartSshd(c.options, true, c.extraConfig)) {
      KRO_PEER_MISSING(m_sshd->Why());
    }
    m_events = RefPtr<Events>(new Events);
    std::system(("rm -f " + m_dir + "/starts").c_str());
    Run([&](Spks::Manager& m) {
      for (const Step& step : c.steps) {
        for (int i = 0; step.waitClose >= 0 && i < 500; ++i) {
          if (m_events->Codes().find("4/" + std::to_string(step.waitClose)) != std::string::npos) break;
          Sleep(10);
        }
        RefPtr<Spks::Result> r = step.request == 'L' ? m.List() : m.Add(AddOf(key, "k"));
        EXPECT_EQ(Wait(r), step.state) << N(r->GetErrorInfo().Describe().AsSeq());
        if (step.state == 6) {
          EXPECT_EQ(N(r->GetErrorInfo().Describe().AsSeq()), "The server has replied with invalid packet type");
        }
        if (step.state == 7 || step.state == 8) {
          ASSERT_EQ(r->GetErrorInfo().GetKind(), ErrorInfo::Kind::SpksStatus);
          EXPECT_EQ(r->GetErrorInfo().GetSpksStatus()->m_statusCode, SpksStatusCode::VersionNotSupported);
        }
        if (step.state == 4) {
          EXPECT_EQ(r->GetErrorInfo().GetKind(), ErrorInfo::Kind::ChannelOpenFailure);
        }
      }
    });
    EXPECT_EQ(m_events->Codes(), c.events) << m_events->Texts();
    EXPECT_EQ(Starts(), c.starts);
  }
}

// A connection thread whose interface mask asks for the public-key
// subsystem manager: its session builds the manager, starts it after the
// login and publishes it alone.
TEST_F(SpksSshd, TheSessionBuildsTheManagerItsMaskAsksFor) {
  if (!StartSshd("")) KRO_PEER_MISSING(m_sshd->Why());
  const datavect<unsigned char> loginBlob = m_login.keypair->GetPublicKeyBlob();
  RefPtr<mgrtest::ConnectionEvents> connection = mgrtest::RunConnectionThread(
      ConnectionSettings(), ConnectionThread::kSpksManager, [&](const ConnectionThread::Interfaces& i) {
        EXPECT_FALSE(i.channelStarter || i.sftpStarter || i.ftpBridgeManager || i.tnlManager || i.termManager ||
                     i.pxrManager);
        auto* m = dynamic_cast<Spks::Manager*>(i.spksManager.Get());
        ASSERT_TRUE(m);
        m->SetLogger(RefPtr<Spks::Logger>(m_events.Get()));
        ASSERT_TRUE(mgrtest::WaitRunning(*m));
        RefPtr<Spks::Result> list = m->List();
        ASSERT_EQ(Wait(list), 0) << N(list->GetErrorInfo().Describe().AsSeq());
        RefPtr<QtVectS<QtSpksPublicKey>> keys = list->GetPublicKeys();
        ASSERT_TRUE(keys);
        ASSERT_EQ(keys->Size(), 1u);
        EXPECT_EQ(AsString(keys->At(0)->m_publicKey),
                  std::string(reinterpret_cast<const char*>(loginBlob.data()), loginBlob.size()));
        m->CloseChannel();
      });
  EXPECT_EQ(m_events->Codes(), "1 2 3 4/5") << m_events->Texts();
  EXPECT_EQ(connection->Count(SshClient::ConnectionStoppedLog::kType), 1) << connection->Texts();
}

}  // namespace

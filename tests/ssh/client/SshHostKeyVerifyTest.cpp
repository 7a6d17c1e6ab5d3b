// The client session's host-key decisions on its own fiber, with host keys
// handed to it as the key-exchange handlers do: the callback's situations
// and answers, the key of the first exchange that a re-exchange must
// present, a profile's keys (same server, other port, another key), the
// save of a GSS-trusted key, the order of the host-key algorithms, the
// key-exchange and compression records, and all of it without a logger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/QtOutPort.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/client/ProcessUserName.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/SshHostKeySync.h"
#include "ssh/client/SshNameList.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"
#include "tests/ssh/SshKeygenKeys.h"
#include "tests/ssh/client/ClientSessionRun.h"

using namespace clientrun;
using namespace SshClient;

namespace {

// Host-key handling is exercised without going through a key exchange: Drive() prepares a run
// whose session is a DrivenSession, and Execute() starts it. The session's RunClient then calls
// the test's body, which invokes the session's methods directly and copies results into the test's
// locals. Those locals are captured by reference, so they must live until Execute() returns, and
// the assertions come after it. Keys built for kPort belong to the server of the run, while keys
// for kPort + 1 stand for another port on the same host.
constexpr int kPort = 2222;

// Copies the fixture's public key blob into a new object, so tests can hand it to settings or a
// session without sharing storage with the fixture.
RefPtr<QtBytes> Blob(const std::string& name) {
  const std::string& b = keygen::Get(name).blob;
  RefPtr<QtBytes> q(new QtBytes);
  q->GetWritable().assign(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return q;
}

RefPtr<SshKeys::HostKey> KeyOf(const std::string& name, int port) {
  uint64_t info = 0;
  RefPtr<QtBytes> b = Blob(name);
  return RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(u"127.0.0.1", static_cast<uint32_t>(port), b->GetData(), info));
}

// A profile in memory.
class MemoryProfile : public ProfileFile {
 public:
  // The synchronisation test expects this exact path in its events, so the two have to change
  // together.
  RefPtr<QtStr> GetPath() const override { return RefPtr<QtStr>(new QtStr(u"C:\\test.tsk")); }
  // Only the host keys matter here.
  void LoadSettings(Settings&, const Settings::MessageCallback&) override {}
  RefPtr<ProxySettings> GetProxySettings() override { return RefPtr<ProxySettings>(); }
  std::vector<RefPtr<SshKeys::HostKey>> GetHostKeys() override { return m_keys; }
  bool SaveHostKey(const SshKeys::HostKey& key) override {
    // Stores a copy, so later changes to the caller's key do not reach the profile. There is no
    // check for duplicates: saving one key twice leaves two entries.
    m_keys.push_back(RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(key)));
    return true;
  }
  // Matches on the public key blob alone and does not look at the origin, despite the name.
  // Sparing keys that a person accepted is therefore left to the caller. The result is false when
  // no key matches.
  bool RemoveAutoSavedHostKey(const SshKeys::HostKeyToken& token) override {
    const datavect<unsigned char> blob = token.GetPublicKeyBlob();
    for (size_t i = 0; i < m_keys.size(); ++i)
      if (SameBytes(Bytes(m_keys[i]->m_data.m_publicKey), Bytes(blob))) {
        // Returning right after the erase matters, since the remaining elements have moved. If a
        // blob is stored twice, the first entry goes and the second stays.
        m_keys.erase(m_keys.begin() + static_cast<long>(i));
        return true;
      }
    return false;
  }
  std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> GetKeypairs() override { return {}; }
  std::vector<RefPtr<SshKeys::HostKey>> m_keys;
};

// Gives one fixed answer and notes the situation of each call. The tests can thus check both how
// often the session asked and why. The answers used are 0 to refuse, 1 to accept once and 2 to
// accept and save.
class Callback : public HostKeyCallback {
 public:
  explicit Callback(int32_t answer) : m_answer(answer) {}
  int32_t Decide(bool, const RefPtr<SshKeys::HostKey>&, uint32_t situation) override {
    m_situations.push_back(situation);
    return m_answer;
  }
  int32_t m_answer;
  std::vector<uint32_t> m_situations;
};

// Runs a body on the session's fiber after its set-up, in place of the
// connection and session phases.
class DrivenSession : public StrellSshClientSession {
 public:
  DrivenSession(bool jump, uint32_t mask, std::function<void(DrivenSession&)> body)
      : StrellSshClientSession(jump, mask), m_inVerified(this), m_inOrder(this), m_body(std::move(body)) {}
  // Nothing else happens in this phase, so the session does no more than the body asks of it.
  void RunClient() override { m_body(*this); }

  // Hands a host key over as a key-exchange handler does; true when it was
  // accepted (one QtSshHostKeyVerified came back).
  bool Present(const std::string& name, bool trustEstablished = false) {
    RefPtr<QtOutPort<QtSshHostKeyVerified>> verified(new QtOutPort<QtSshHostKeyVerified>());
    StrellLinks l;
    l.Add(verified.Get(), &m_inVerified);
    // The link has to exist before VerifyHostKey runs, because the reply is sent from inside that
    // call. Each call makes its own out port and links it to the same member in port.
    GetController()->AddLinks(l);
    RefPtr<QtSshHostKey> q(new QtSshHostKey(RefPtrConst<QtStr>(new QtStr(u"x")), RefPtrConst<QtStr>(new QtStr(u"x")),
                                            RefPtrConst<QtBytes>(Blob(name).Get()), trustEstablished, verified,
                                            RefPtr<QtOutPort<QtError>>(new QtOutPort<QtError>())));
    const bool ok = VerifyHostKey(q.GetRef());
    InPort* in = &m_inVerified;
    // Fetches the reply if one came. A refused key must leave none, so the return value and the
    // presence of a reply are compared: acceptance reported by one and not the other is a failure.
    const bool replied = static_cast<bool>(GetController()->GetQuantum(&in, 1));
    EXPECT_EQ(ok, replied);
    return ok && replied;
  }
  // The answer to a reorder request: the new list, or "" when none came.
  std::string Reorder() {
    // As in Present(), the reply port is linked before the request is handled, so an answer sent
    // during the call is not lost.
    RefPtr<QtOutPort<QtStr>> reply(new QtOutPort<QtStr>());
    StrellLinks l;
    l.Add(reply.Get(), &m_inOrder);
    GetController()->AddLinks(l);
    RefPtr<QtSshReorderAlgs> q(new QtSshReorderAlgs(RefPtrConst<QtStr>(new QtStr(u"")), reply));
    ReorderHostKeyAlgs(q.GetRef());
    InPort* in = &m_inOrder;
    RefPtr<Quantum> a = GetController()->GetQuantum(&in, 1);
    // No reply becomes an empty string, which is how the cases below express that the order was
    // left alone.
    return a ? N(a.DynCast<QtStr>()->AsSeq()) : std::string();
  }

  AutoInPort<QtSshHostKeyVerified> m_inVerified;
  AutoInPort<QtStr> m_inOrder;

 private:
  // Stored by value, so the session does not depend on the function object it was created from.
  std::function<void(DrivenSession&)> m_body;
};

// The body is copied into the factory and from there into the session, so it outlives this
// function. What the body captured by reference still belongs to the test. The returned run can be
// adjusted, for example with a profile or a callback, until Execute() is called.
ClientRun Drive(std::function<void(DrivenSession&)> body) {
  ClientRun r;
  r.settings = ClientSettings("nobody", {}, kPort);
  r.make = [body](bool jump, uint32_t mask) -> StrellSshClientSession* { return new DrivenSession(jump, mask, body); };
  return r;
}

// Counts the events of one type that the run has recorded; for a run without a logger this is 0.
template <class E>
size_t Count(const ClientRun& r) {
  return r.events->All<E>().size();
}

}  // namespace

TEST(SshHostKeyVerify, CallbackSituationsAndAnswers) {
  struct Case {
    const char* name;
    int32_t answer;  // -1: no callback
    bool profileOtherKey;
    bool accepted;
    // Looked at only for refused keys: 0 when there was no callback to ask, 1 when the callback
    // said no, whether or not a profile was in use.
    int rejectReason;
    uint32_t situation;
  } cases[] = {
      {"no callback, no store", -1, false, false, 0, 0},
      {"callback refuses, no store", 0, false, false, 1, HostKeyCallback::kNoStore},
      {"callback accepts once", 1, false, true, 0, HostKeyCallback::kNoStore},
      {"callback accepts and saves", 2, false, true, 0, HostKeyCallback::kNoStore},
      {"a profile holds another key", 0, true, false, 1, HostKeyCallback::kStoreHoldsOtherKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created for each case but attached only when the answer is not negative, so -1 really runs
    // without a callback.
    RefPtr<Callback> cb(new Callback(c.answer));
    RefPtr<MemoryProfile> profile(new MemoryProfile);
    bool accepted = false, unstored = false;
    ClientRun r = Drive([&](DrivenSession& s) {
      accepted = s.Present("ed25519");
      // Read inside the body, since the test has no access to the session once the run is over.
      unstored = s.m_hostKeyAcceptedUnstored;
    });
    if (c.answer >= 0) r.callback = RefPtr<HostKeyCallback>(cb.Get());
    if (c.profileOtherKey) {
      // The same host and port with a different key is what turns the situation from kNoStore into
      // kStoreHoldsOtherKey.
      profile->m_keys.push_back(KeyOf("ecdsa256", kPort));
      r.settings->m_profileFile = RefPtr<ProfileFile>(profile.Get());
    }
    Execute(r);
    EXPECT_EQ(accepted, c.accepted);
    // Only the answer "once" sets the flag. "Accept and save" leaves it false even though this run
    // has no store to save to.
    EXPECT_EQ(unstored, c.answer == 1);
    if (c.answer >= 0) {
      // Comparing the whole vector also proves that the callback was asked exactly once.
      EXPECT_EQ(cb->m_situations, std::vector<uint32_t>{c.situation});
    }
    if (!c.accepted) {
      ASSERT_EQ(Count<HkKeyRejectedLog>(r), 1u);
      EXPECT_EQ(r.events->All<HkKeyRejectedLog>()[0]->m_reason, c.rejectReason);
    }
  }
}

TEST(SshHostKeyVerify, AReExchangeMustPresentTheFirstKey) {
  // The decisions must not depend on logging, so the same four keys are presented both ways and
  // the results are compared with one expected list.
  for (bool logger : {true, false}) {
    SCOPED_TRACE(logger ? "with a logger" : "without a logger");
    std::vector<bool> results;
    std::string verified;
    ClientRun r = Drive([&](DrivenSession& s) {
      results.push_back(s.Present("ed25519"));                // the configured blob
      results.push_back(s.Present("ed25519"));                // the same key again
      results.push_back(s.Present("ecdsa256", true));         // another key, "trusted" by the exchange
      results.push_back(s.Present("rsa2048"));                // another key the callback would accept
      // Read after the two refusals, to show that a refused key does not replace the one from the
      // first exchange.
      const auto& k = s.m_verifiedHostKey->m_data.m_publicKey;
      verified.assign(reinterpret_cast<const char*>(k.data()), k.size());
    });
    r.logger = logger;
    r.settings->m_hostKeys.push_back(Blob("ed25519").Get());
    // This callback would accept whatever it is shown. That it is never asked proves that the
    // configured key settled the first exchange and that later exchanges are judged against that
    // key alone.
    RefPtr<Callback> cb(new Callback(1));
    r.callback = RefPtr<HostKeyCallback>(cb.Get());
    Execute(r);
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(verified, keygen::Get("ed25519").blob);
    EXPECT_TRUE(cb->m_situations.empty());
    if (logger) {
      const auto received = r.events->All<HkKeyReceivedLog>();
      // A received event is logged for refused keys as well, hence four of them beside two
      // rejections.
      ASSERT_EQ(received.size(), 4u);
      EXPECT_TRUE(received[0]->m_newKey);
      EXPECT_FALSE(received[1]->m_newKey);
      // The flag records that the exchange vouched for the key. The key is refused all the same,
      // because it is not the first one.
      EXPECT_TRUE(received[2]->m_alreadyAuthenticated);
      ASSERT_EQ(Count<HkKeyRejectedLog>(r), 2u);
      EXPECT_EQ(r.events->All<HkKeyRejectedLog>()[0]->m_reason, 0);
    } else {
      EXPECT_TRUE(r.events->m_events.empty());
    }
  }
}

TEST(SshHostKeyVerify, ProfileKeysAndTheGssTrustedSave) {
  // Form 1 is the name with the computer, as in alice@HOST1, which is the form the saved key's
  // comment is expected to contain.
  const std::string user = N(GetProcessUserName(1).AsSeq());
  {
    // The server's key in the profile accepts it; a key of another port
    // does not count.
    RefPtr<MemoryProfile> profile(new MemoryProfile);
    profile->m_keys.push_back(KeyOf("ed25519", kPort));
    profile->m_keys.push_back(KeyOf("rsa2048", kPort + 1));
    std::vector<bool> results;
    ClientRun r = Drive([&](DrivenSession& s) {
      results.push_back(s.Present("ed25519"));
      // Makes the next key count as a first one again. Otherwise it would be refused for differing
      // from the verified key, before the profile or the callback came into play.
      s.m_verifiedHostKey = RefPtr<SshKeys::HostKey>();
      results.push_back(s.Present("rsa2048"));
    });
    r.settings->m_profileFile = RefPtr<ProfileFile>(profile.Get());
    // Refuses if asked, so the first key can only have been accepted through the profile. The
    // second key reaches the callback, since its profile entry is for another port.
    RefPtr<Callback> cb(new Callback(0));
    r.callback = RefPtr<HostKeyCallback>(cb.Get());
    Execute(r);
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    // The profile held another key of this server, not of this port.
    EXPECT_EQ(cb->m_situations, std::vector<uint32_t>{HostKeyCallback::kStoreHoldsOtherKey});
  }
  {
    // A key the exchange itself trusts is saved as accepted automatically.
    RefPtr<MemoryProfile> profile(new MemoryProfile);
    bool ok = false;
    // There is no callback here and the profile is empty, so the trust given by the exchange is
    // the only ground for accepting the key.
    ClientRun r = Drive([&](DrivenSession& s) { ok = s.Present("ecdsa384", true); });
    r.settings->m_profileFile = RefPtr<ProfileFile>(profile.Get());
    Execute(r);
    EXPECT_TRUE(ok);
    ASSERT_EQ(profile->m_keys.size(), 1u);
    // Origin 1 marks an automatic save. The synchronisation tests rely on the same value to tell
    // which keys may be erased again.
    EXPECT_EQ(profile->m_keys[0]->m_data.m_origin, 1);
    EXPECT_EQ(N(profile->m_keys[0]->m_data.m_comment.AsSeq()), "Accepted automatically on behalf of " + user + ".");
    ASSERT_EQ(Count<HkKeySavedLog>(r), 1u);
    EXPECT_TRUE(r.events->All<HkKeySavedLog>()[0]->m_profileSaved);
  }
}

TEST(SshHostKeyVerify, HostKeyAlgorithmOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> blobs, profileKeys;
    bool print;
    std::string reply;
    // At most one of the two counts is 1 in each case. Both are 0 when the order needs no change
    // or there is no known key to go by.
    size_t reordered, aborted;
  } cases[] = {
      {"a configured Ed25519 key comes first", {"ed25519"}, {}, false, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256", 1, 0},
      {"an RSA key already first", {"rsa2048"}, {}, false, "", 0, 0},
      {"fingerprints: nothing", {"ed25519"}, {}, true, "", 0, 1},
      {"a profile key of this server", {}, {"ed25519"}, false, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256", 1, 0},
      {"no known key", {}, {}, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply;
    ClientRun r = Drive([&](DrivenSession& s) { reply = s.Reorder(); });
    // An Ed25519 key moves ssh-ed25519 to the front and leaves the two RSA names in their order
    // behind it. An RSA key fits the first two names already, so no reply is sent.
    r.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"rsa-sha2-512,rsa-sha2-256,ssh-ed25519"));
    for (const auto& b : c.blobs) r.settings->m_hostKeys.push_back(Blob(b).Get());
    // A fingerprint is a hash and does not show which algorithm its key uses. Having one
    // configured therefore stops the reordering, even though this case also has a usable Ed25519
    // key.
    if (c.print) r.settings->m_hostKeyFingerprints.push_back(new QtStr(u"SHA256:x"));
    RefPtr<MemoryProfile> profile(new MemoryProfile);
    for (const auto& k : c.profileKeys) {
      profile->m_keys.push_back(KeyOf(k, kPort));
      profile->m_keys.push_back(KeyOf("ecdsa256", kPort + 1));  // another port: ignored
    }
    if (!c.profileKeys.empty()) r.settings->m_profileFile = RefPtr<ProfileFile>(profile.Get());
    Execute(r);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(Count<HkAlgsReorderedLog>(r), c.reordered);
    EXPECT_EQ(Count<HkAlgsReorderAbortedLog>(r), c.aborted);
  }
}

TEST(SshHostKeyVerify, KeyExchangeAndCompressionRecords) {
  // Takes only the names that the test varies and fixes the rest, so a difference between two
  // records can come from nothing but these arguments.
  auto in = [](const char16_t* hostKeyAlg, const char16_t* cipher, const char16_t* compr) {
    return RefPtr<QtSshInKexDone>(new QtSshInKexDone(
        RefPtrConst<QtSshKexStart>(new QtSshKexStart(1, SshKexTriggerType::First)),
        RefPtrConst<QtStr>(new QtStr(u"curve25519-sha256")), RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(hostKeyAlg))),
        RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(cipher))), RefPtrConst<QtStr>(new QtStr(u"hmac-sha2-256")),
        RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(compr))), true));
  };
  auto out = [](const char16_t* cipher, const char16_t* compr) {
    return RefPtr<QtSshOutKexDone>(new QtSshOutKexDone(
        RefPtrConst<QtSshKexStart>(new QtSshKexStart(1, SshKexTriggerType::First)),
        RefPtrConst<QtStr>(new QtStr(u"curve25519-sha256")), RefPtrConst<QtStr>(new QtStr(u"ssh-ed25519")),
        RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(cipher))), RefPtrConst<QtStr>(new QtStr(u"hmac-sha2-256")),
        RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(compr))), RefPtrConst<QtSshDhGroupInfo>(), true));
  };
  auto compr = [](const char16_t* name) {
    return RefPtr<QtSshNewCompressState>(new QtSshNewCompressState(RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(name)))));
  };
  ClientRun r = Drive([&](DrivenSession& s) {
    // A compression change before any key exchange is reported.
    s.LogNewCompression(compr(u"zlib").GetRef(), compr(u"zlib").GetRef());
    s.LogKexDone(in(u"ssh-ed25519", u"aes128-ctr", u"none").GetRef(), out(u"aes128-ctr", u"none").GetRef());
    // Only the host-key algorithm differs: no change.
    s.LogKexDone(in(u"rsa-sha2-512", u"aes128-ctr", u"none").GetRef(), out(u"aes128-ctr", u"none").GetRef());
    s.LogKexDone(in(u"rsa-sha2-512", u"aes256-ctr", u"none").GetRef(), out(u"aes128-ctr", u"none").GetRef());
    // The names already recorded: nothing; new ones: reported.
    s.LogNewCompression(compr(u"none").GetRef(), compr(u"none").GetRef());
    s.LogNewCompression(compr(u"zlib@openssh.com").GetRef(), compr(u"none").GetRef());
  });
  Execute(r);
  const auto done = r.events->All<KexDoneLog>();
  // Each finished exchange is logged, changed or not; the flag is what tells them apart. The third
  // differs from the second in the incoming cipher alone, aes256-ctr after aes128-ctr, and that is
  // enough to count as a change.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_TRUE(done[0]->m_changed);
  EXPECT_FALSE(done[1]->m_changed);
  EXPECT_TRUE(done[2]->m_changed);
  const auto compressions = r.events->All<NewCompressLog>();
  // Three changes are passed in and two are logged. The "none" pair is skipped because the
  // exchanges before it had recorded "none" in both directions, replacing the earlier "zlib".
  ASSERT_EQ(compressions.size(), 2u);
  EXPECT_EQ(N(compressions[0]->m_comprIn.AsSeq()), "zlib");
  EXPECT_EQ(N(compressions[1]->m_comprIn.AsSeq()) + "/" + N(compressions[1]->m_comprOut.AsSeq()),
            "zlib@openssh.com/none");
}

namespace {

// Sets the origin as given, so it also makes keys that count as accepted by a person: 1 is an
// automatic save, 0 is not.
RefPtr<SshKeys::HostKey> AutoKey(const std::string& name, unsigned char origin) {
  RefPtr<SshKeys::HostKey> k = KeyOf(name, kPort);
  k->m_data.m_origin = origin;
  return k;
}

// The keys' blobs as SSH strings, then the extra strings.
QtSshRequest Announcement(const std::vector<std::string>& names, const std::vector<std::string>& extra = {}) {
  RefPtr<QtBytes> data(new QtBytes);
  // Each blob gets a length in front, which lets the receiver split the data again. The extra
  // strings are framed the same way, so "junk" arrives as a well-formed entry that is not a key.
  for (const auto& n : names) AppendSshBytes(data->GetWritable(), Blob(n)->GetData());
  for (const auto& e : extra)
    AppendSshBytes(data->GetWritable(), SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(e.data()), e.size()));
  QtSshRequest q;
  q.m_data = RefPtrConst<QtBytes>(data.Get());
  return q;
}

}  // namespace

TEST(SshHostKeyVerify, HostKeySyncIsIgnoredUnlessItCanRun) {
  struct Case {
    const char* name;
    // Each case breaks exactly one condition and keeps the other three, so a case that fails
    // points to the check concerned.
    bool loggedIn, sessionId, unstored, profile;
  } cases[] = {
      {"before the login", false, true, false, true},
      {"before the session identifier", true, false, false, true},
      {"after a configured key was accepted", true, true, true, true},
      {"no store in use", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<MemoryProfile> profile(new MemoryProfile);
    // Starts as true so that the test fails if the body never ran.
    bool running = true;
    ClientRun r = Drive([&](DrivenSession& s) {
      s.m_userAuthSuccess = c.loggedIn;
      // Two arbitrary bytes are enough here, since what matters to this check is that an
      // identifier is present.
      if (c.sessionId) s.m_sessionId.assign(reinterpret_cast<const unsigned char*>("id"), 2);
      s.m_hostKeyAcceptedUnstored = c.unstored;
      s.HandleHostKeysRequest(Announcement({"ed25519", "rsa2048"}));
      running = static_cast<bool>(s.m_hostKeySync);
    });
    if (c.profile) r.settings->m_profileFile = RefPtr<ProfileFile>(profile.Get());
    Execute(r);
    EXPECT_FALSE(running);
    // Ignoring the request is silent: neither a completed nor an aborted synchronisation is
    // logged.
    EXPECT_TRUE(r.events->m_events.empty());
    EXPECT_TRUE(profile->m_keys.empty());
  }
}

TEST(SshHostKeyVerify, HostKeySyncWithAProfile) {
  RefPtr<MemoryProfile> profile(new MemoryProfile);
  // Three fates are prepared: the first key is announced again and stays, the second is an
  // automatic save that is not announced, and the third is not announced either but has origin 0.
  profile->m_keys = {AutoKey("ed25519", 1), AutoKey("ecdsa256", 1), AutoKey("rsa2048", 0)};
  // Both flags start with the opposite of the expected value, so a body that never ran would be
  // noticed.
  bool waiting = false, waitingAfterReply = true;
  ClientRun r = Drive([&](DrivenSession& s) {
    s.m_userAuthSuccess = true;
    s.m_sessionId.assign(reinterpret_cast<const unsigned char*>("id"), 2);
    // Known, unknown with an algorithm of the list, unknown without one,
    // and a string that is no key.
    s.HandleHostKeysRequest(Announcement({"ed25519", "rsa4096", "ecdsa384"}, {"junk"}));
    // The synchronisation stays open because the RSA key is new and the server still has to prove
    // that it holds it.
    waiting = static_cast<bool>(s.m_hostKeySync);
    // The reply carries no signature: the key is not verified.
    QtSshResponse reply;
    reply.m_success = true;
    s.HandleHostKeysProveReply(reply);
    waitingAfterReply = static_cast<bool>(s.m_hostKeySync);
  });
  r.settings->m_profileFile = RefPtr<ProfileFile>(profile.Get());
  // Decides which new keys are worth a proof. rsa-sha2-512 covers the announced RSA key, but
  // nothing here fits the ECDSA key, so that one is rejected without a proof.
  r.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"ssh-ed25519,rsa-sha2-512"));
  Execute(r);
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(waitingAfterReply);
  ASSERT_EQ(r.events->All<HkSyncDoneLog>().size(), 1u) << r.Trace();
  // The reference stays valid after the temporary vector is gone, because the run's event list
  // still holds the object.
  const HkSyncDoneLog& d = *r.events->All<HkSyncDoneLog>()[0];
  // The four entries add up: one known key, one that could not be decoded, one rejected for its
  // algorithm and one that was not verified. The failed proof does not prevent the erasing that
  // follows.
  EXPECT_EQ(d.m_received, 4u);
  EXPECT_EQ(d.m_notDecoded, 1u);
  EXPECT_EQ(d.m_rejected, 1u);
  EXPECT_EQ(d.m_notVerified, 1u);
  EXPECT_EQ(d.m_erasedFromProfile, 1u);
  EXPECT_EQ(d.m_savedToProfile, 0u);
  // The automatically saved ECDSA key the server no longer announces is
  // gone; the known key and the one a person accepted stay.
  std::vector<std::string> left;
  for (const auto& k : profile->m_keys) {
    const datavect<unsigned char>& b = k->m_data.m_publicKey;
    left.push_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  // Compares order as well as content, since erasing keeps the remaining keys in sequence.
  EXPECT_EQ(left, (std::vector<std::string>{keygen::Get("ed25519").blob, keygen::Get("rsa2048").blob}));
  ASSERT_EQ(r.events->All<HkSyncKeyErasedLog>().size(), 1u);
  EXPECT_TRUE(r.events->All<HkSyncKeyErasedLog>()[0]->m_profileErased);

  // A refused prove request aborts without saving or erasing.
  RefPtr<MemoryProfile> other(new MemoryProfile);
  other->m_keys = {AutoKey("ed25519", 1), AutoKey("ecdsa256", 1)};
  ClientRun a = Drive([&](DrivenSession& s) {
    s.m_userAuthSuccess = true;
    s.m_sessionId.assign(reinterpret_cast<const unsigned char*>("id"), 2);
    s.HandleHostKeysRequest(Announcement({"ed25519", "rsa4096"}));
    QtSshResponse reply;
    reply.m_success = false;
    s.HandleHostKeysProveReply(reply);
    // A reply without a running synchronisation touches nothing.
    s.HandleHostKeysProveReply(reply);
  });
  a.settings->m_profileFile = RefPtr<ProfileFile>(other.Get());
  a.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"ssh-ed25519,rsa-sha2-512"));
  Execute(a);
  // Two replies were handled but one abort is logged: the first ended the synchronisation, and the
  // second found none to end.
  ASSERT_EQ(a.events->All<HkSyncAbortedLog>().size(), 1u) << a.Trace();
  EXPECT_EQ(a.events->All<HkSyncAbortedLog>()[0]->m_reason, 1);
  EXPECT_TRUE(a.events->All<HkSyncDoneLog>().empty());
  EXPECT_EQ(other->m_keys.size(), 2u);
}

namespace {

// A profile whose saving or erasing of host keys fails.
class FailingProfile : public MemoryProfile {
 public:
  bool SaveHostKey(const SshKeys::HostKey& key) override {
    // Throws before the base class is reached, so a failed save leaves the list of keys untouched.
    if (m_failSave) throw WinApiError(u"WriteFile()", 5);
    return MemoryProfile::SaveHostKey(key);
  }
  bool RemoveAutoSavedHostKey(const SshKeys::HostKeyToken& token) override {
    if (m_failErase) throw WinApiError(u"WriteFile()", 5);
    return MemoryProfile::RemoveAutoSavedHostKey(token);
  }
  bool m_failSave = false, m_failErase = false;
};

}  // namespace

TEST(SshHostKeyVerify, HostKeySyncEndsWithEachProfileChangeReported) {
  // The profile holds a known key and an automatically saved one the server
  // no longer announces; one new key was proven.
  struct Case {
    const char* name;
    bool failSave, failErase;
    // When saving fails, both counts and the erase failure count are 0. Saving comes first, and
    // its failure means that erasing is not even tried, so the profile keeps its old keys.
    uint32_t saved, erased;
    size_t savedLogs, erasedLogs, saveFailedLogs, eraseFailedLogs;
  } cases[] = {
      {"both changes made", false, false, 1, 1, 1, 1, 0, 0},
      {"saving fails: the profile is left alone", true, false, 0, 0, 0, 0, 1, 0},
      {"erasing fails", false, true, 1, 0, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<FailingProfile> profile(new FailingProfile);
    profile->m_keys = {AutoKey("ed25519", 1), AutoKey("ecdsa256", 1)};
    profile->m_failSave = c.failSave;
    profile->m_failErase = c.failErase;
    ClientRun r = Drive([&](DrivenSession& s) {
      // Fills in by hand the state that a request and a valid proof would leave behind, so the
      // final step can be tested without a signature.
      s.m_hostKeySync.reset(new HostKeySyncState);
      HostKeySyncState& st = *s.m_hostKeySync;
      st.m_profile = RefPtr<ProfileFile>(profile.Get());
      st.m_profileKeys = profile->m_keys;
      // Of the two profile keys only ed25519 is listed as known. That leaves ecdsa256, an
      // automatic save, as the one to erase.
      st.m_knownKeys = {profile->m_keys[0]};
      // The keys in this list are taken as proven when the synchronisation finishes, so rsa2048 is
      // the one to be saved.
      st.m_proveKeys = {AutoKey("rsa2048", 0)};
      st.m_doneLog = RefPtr<HkSyncDoneLog>(new HkSyncDoneLog);
      s.FinishHostKeySync();
    });
    Execute(r);
    ASSERT_EQ(Count<HkSyncDoneLog>(r), 1u) << r.Trace();
    const HkSyncDoneLog& d = *r.events->All<HkSyncDoneLog>()[0];
    EXPECT_EQ(d.m_savedToProfile, c.saved);
    EXPECT_EQ(d.m_erasedFromProfile, c.erased);
    // One flag serves for both kinds of failure; the separate failure events tell which change did
    // not go through.
    EXPECT_EQ(d.m_profileNotAccessible, c.failSave || c.failErase);
    EXPECT_EQ(d.m_savedToGlobal + d.m_erasedFromGlobal, 0u);
    // These counts must hold before the blocks below take the first event of each type.
    ASSERT_EQ(Count<HkSyncKeySavedLog>(r), c.savedLogs);
    ASSERT_EQ(Count<HkSyncKeyErasedLog>(r), c.erasedLogs);
    ASSERT_EQ(Count<HkSyncProfileKeySaveFailedLog>(r), c.saveFailedLogs);
    ASSERT_EQ(Count<HkSyncProfileKeyEraseFailedLog>(r), c.eraseFailedLogs);
    EXPECT_EQ(Count<HkSyncGlobalKeySaveFailedLog>(r) + Count<HkSyncGlobalKeyEraseFailedLog>(r), 0u);
    // Each event names the key it is about and the profile.
    auto check = [&](const RefPtr<SshKeys::HostKey>& key, const RefPtrConst<QtStr>& path, const char* blob) {
      ASSERT_TRUE(key);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->m_data.m_publicKey.data()), key->m_data.m_publicKey.size()),
                keygen::Get(blob).blob);
      ASSERT_TRUE(path);
      EXPECT_EQ(N(path->AsSeq()), "C:\\test.tsk");
    };
    if (c.savedLogs) {
      const HkSyncKeySavedLog& e = *r.events->All<HkSyncKeySavedLog>()[0];
      EXPECT_FALSE(e.m_globalDb);
      EXPECT_TRUE(e.m_profileSaved);
      check(e.m_hostKey, e.m_profile, "rsa2048");
    }
    if (c.erasedLogs) {
      const HkSyncKeyErasedLog& e = *r.events->All<HkSyncKeyErasedLog>()[0];
      EXPECT_FALSE(e.m_globalDb);
      EXPECT_TRUE(e.m_profileErased);
      check(e.m_hostKey, e.m_profile, "ecdsa256");
    }
    if (c.saveFailedLogs) {
      const HkSyncProfileKeySaveFailedLog& e = *r.events->All<HkSyncProfileKeySaveFailedLog>()[0];
      check(e.m_hostKey, e.m_profile, "rsa2048");
    }
    if (c.eraseFailedLogs) {
      const HkSyncProfileKeyEraseFailedLog& e = *r.events->All<HkSyncProfileKeyEraseFailedLog>()[0];
      check(e.m_hostKey, e.m_profile, "ecdsa256");
    }
  }
}

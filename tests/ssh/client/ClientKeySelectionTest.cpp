// Client settings from a profile (what each flag applies, the group
// exchange sizes, the option codes, the methods of each initial
// authentication method) and client-key selection (its texts, the sources
// that are off or missing, agents that are absent, answer or stay silent).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/quanta/QtConnect.h"
#include "ssh/client/profile/SshClientSettingsFromProfile.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshOptions.h"
#include "tests/crypto/XeTestText.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/client/AgentPeers.h"

namespace {

using namespace SshClient;
using WStr = basic_ncstring<WCHAR>;

std::string N(const basic_ncstring<WCHAR>& s) { return Narrow(s.AsSeq()); }

// The texts of what a call reported.
struct Messages {
  // The callback holds a pointer to this object, so the Messages must live as long as something
  // may still call it. Texts are kept in the order of the reports, which the tests compare too.
  Settings::MessageCallback Callback() {
    return [this](const RefPtr<Settings::Message>& m) { texts.push_back(N(m->Describe())); };
  }
  std::vector<std::string> texts;
};

// Gives the methods in list order as their Describe texts, so one comparison covers kind, count
// and order.
std::vector<std::string> Methods(const Settings& s) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < s.m_authMethods.size(); ++i) out.push_back(N(s.m_authMethods.at(i)->Describe()));
  return out;
}

// Settings that use none of the user's stores.
RefPtr<Settings> Isolated() {
  RefPtr<Settings> s(new Settings);
  // Switches off the global settings and global keys, so what is stored on the machine can't
  // change a result. Parameter keys and agents still work, and tests with agents also have to set
  // the agent socket.
  s->m_noGlobalSettings = s->m_noGlobalKeypairs = true;
  return s;
}

// The minimum is the profile's value held within 1023 to 8192. The preferred size is the minimum
// but at least 3072, and the maximum is twice the minimum held within 4096 to 8192. So 3000 gives
// 3000, 3072 and 6000, while 5000 gives 5000, 5000 and 8192, since 10000 is over the top.
TEST(SettingsFromProfile, GroupExchangeSizesAndOptions) {
  struct Gex {
    uint32_t bits, min, pref, max;
  } gex[] = {{0, 1023, 3072, 4096},    {1023, 1023, 3072, 4096}, {2048, 2048, 3072, 4096},
             {3000, 3000, 3072, 6000}, {5000, 5000, 5000, 8192}, {100000, 8192, 8192, 8192}};
  for (const Gex& g : gex) {
    TskProfile::Profile p;
    p.m_ssh.m_dhGexMinBits = g.bits;
    Settings s;
    // Flag 0x04 alone is enough for the three group exchange sizes.
    SshClientSettings::SetFromProfile(s, p, nullptr, nullptr, 0x04);
    EXPECT_EQ(s.m_gexMinBits, g.min) << g.bits;
    EXPECT_EQ(s.m_gexPrefBits, g.pref) << g.bits;
    EXPECT_EQ(s.m_gexMaxBits, g.max) << g.bits;
  }
  // The profile's keep-alive number works as a switch: 1, 5, 17 and 300 all give 30000 ms, and 0
  // gives 0. The two option bytes map 2 to 121 and 3 to 110; 0, 1 and the out-of-range values 9
  // and 4 fall back to 100.
  struct Opt {
    uint32_t keepAlive;
    unsigned char extInfo, elevation;
    uint64_t sendKeepAlive;
    uint32_t extInfoCode, elevationCode;
  } opts[] = {{1, 1, 0, 30000, 100, 100},   {300, 0, 1, 30000, 100, 100}, {0, 2, 2, 0, 121, 121},
              {17, 3, 3, 30000, 110, 110}, {5, 9, 4, 30000, 100, 100}};
  for (const Opt& o : opts) {
    TskProfile::Profile p;
    p.m_ssh.m_keepAliveTimeout = o.keepAlive;
    p.m_ssh.m_sendExtInfo = o.extInfo;
    p.m_login.m_nElevation = o.elevation;
    // Turned off here, so that the check below sees the profile's value arrive.
    p.m_ssh.m_enableStartReexchange = false;
    Settings s;
    SshClientSettings::SetFromProfile(s, p, nullptr, nullptr, 0x02);
    // Flag 0x02 must leave an options object behind. ASSERT stops the test when it doesn't, as the
    // following lines read through it.
    ASSERT_TRUE(s.m_options);
    EXPECT_EQ(s.m_options->m_sendBasedKeepAliveTimeoutMs, o.sendKeepAlive) << o.keepAlive;
    // The receive side waits three times as long as the send side, 90000 against 30000 ms, and is
    // off together with it.
    EXPECT_EQ(s.m_options->m_recvBasedKeepAliveRelaxedTimeoutMs, o.sendKeepAlive ? 90000u : 0u) << o.keepAlive;
    EXPECT_EQ(uint32_t(s.m_options->m_sendExtInfo), o.extInfoCode) << int(o.extInfo);
    EXPECT_EQ(uint32_t(s.m_options->m_elevation), o.elevationCode) << int(o.elevation);
    EXPECT_EQ(s.m_options->m_disconnectTimeoutMs, 1000u);
    EXPECT_FALSE(s.m_options->m_enableStartReexchange);
    EXPECT_FALSE(s.m_options->m_requireStrictKex);
  }
}

// Starts from settings that already have a target and a user, to show which old values the profile
// replaces and which stay.
TEST(SettingsFromProfile, ConnectionUserAndLists) {
  TskProfile::Profile p;
  p.m_login.m_wsHost = WStr(u"jump.example");
  p.m_login.m_nPort = 2200;
  p.m_login.m_bEnableGssKex = true;
  p.m_options.m_bTrustedLsps = false;
  p.m_options.m_bPreferIp6 = true;
  p.m_options.m_connectIntf = WStr(u"10.0.0.1");
  // Emptied on purpose, while the key exchange list keeps the profile's own value; both are
  // compared below.
  p.m_ssh.m_setMacAlgs = WStr();
  Settings s;
  RefPtr<QtConnect> old(new QtConnect);
  // Set to false so that it can be recognised afterwards in the new target.
  old->m_tcpNoDelay = false;
  old->m_host = RefPtrConst<QtStr>(new QtStr(u"old.example"));
  s.m_connect = old;
  s.m_userName = RefPtr<QtStr>(new QtStr(u"before"));
  // 0x0F sets the four low flags together, including 0x02 and 0x04 from the test above.
  SshClientSettings::SetFromProfile(s, p, nullptr, nullptr, 0x0F);
  ASSERT_TRUE(s.m_connect);
  EXPECT_EQ(Narrow(s.m_connect->m_host->AsSeq()), "jump.example");
  EXPECT_EQ(s.m_connect->m_port, 2200);
  EXPECT_FALSE(s.m_connect->m_tcpNoDelay);  // the one field the old target keeps
  // Follows from m_bTrustedLsps being false in the profile.
  EXPECT_EQ(s.m_connect->m_socketProvider, SocketProvider::Any);
  // m_bPreferIp6 comes out as the number 2.
  EXPECT_EQ(s.m_connect->m_preferredIPversion, 2);
  EXPECT_EQ(Narrow(s.m_connect->m_intfList->AsSeq()), "10.0.0.1");
  EXPECT_EQ(s.m_gssKexMode, 1u);
  EXPECT_FALSE(s.m_servicePrincipalName);
  EXPECT_FALSE(s.m_obfuscationKeyword);
  // An empty user name leaves none, for Normalize to fill in.
  EXPECT_FALSE(s.m_userName);
  // An empty list stays an empty list.
  ASSERT_TRUE(s.m_macAlgs);
  EXPECT_EQ(s.m_macAlgs->AsSeq().size(), 0u);
  EXPECT_EQ(N(WStr(s.m_kexAlgs->AsSeq())), N(p.m_ssh.m_setKexAlgs));
  // Flags without 0x10 leave the methods alone.
  EXPECT_TRUE(Methods(s).empty());
}

TEST(SettingsFromProfile, AuthenticationMethods) {
  // What each method number puts in the list. With gkex set, gssapi-keyex comes first and the
  // chosen method after it. Numbers 5 and 6 ask for the profile's client key; as it is missing,
  // they report that and go on with password or keyboard-interactive alone. Number 9 adds nothing
  // of its own, so without gkex the list is empty.
  struct Case {
    unsigned char method;
    bool gkex;
    std::vector<std::string> methods;
    std::vector<std::string> messages;
  } cases[] = {
      {0, false, {"none"}, {}},
      {1, true, {"gssapi-keyex", "password"}, {}},
      {3, false, {"keyboard-interactive"}, {}},
      {5, true, {"gssapi-keyex", "password"}, {"The client key in the profile at location 7 does not exist."}},
      {6, false, {"keyboard-interactive"}, {"The client key in the profile at location 7 does not exist."}},
      {7, false, {"password/kbdi"}, {}},
      {8, false, {"password", "keyboard-interactive"}, {}},
      {9, true, {"gssapi-keyex"}, {}},
      {9, false, {}, {}},
  };
  for (const Case& c : cases) {
    TskProfile::Profile p;
    p.m_login.m_nInitAuthMethod = c.method;
    p.m_login.m_bTryGssapiKeyexIfAvailable = c.gkex;
    p.m_login.m_publickey.m_type = 1;
    // Location 7 is the number that appears in the message for methods 5 and 6.
    p.m_login.m_publickey.m_id = 7;
    p.m_login.m_password.m_bKbdiFallback = false;
    Settings s;
    // A method from before, which SetFromProfile must drop. The last case shows it clearly, as it
    // expects an empty list.
    s.m_authMethods.push_back(new NoneAuth);
    Messages m;
    // A key set that is passed but empty, so the lookup of location 7 takes place and finds
    // nothing.
    const Settings::ProfileKeypairs none;
    SshClientSettings::SetFromProfile(s, p, &none, m.Callback(), 0x10);
    EXPECT_EQ(Methods(s), c.methods) << int(c.method);
    EXPECT_EQ(m.texts, c.messages) << int(c.method);
    // Only password methods are examined; the cast gives null for the others and skips them.
    for (uint64_t i = 0; i < s.m_authMethods.size(); ++i)
      if (auto* pw = dynamic_cast<PwdAuth*>(s.m_authMethods.at(i))) {
        EXPECT_FALSE(pw->m_kbdiFallback);
        // Only method 8, which lists password and keyboard-interactive separately, gives policy 2.
        EXPECT_EQ(pw->m_kbdiPwdPolicy, c.method == 8 ? 2 : 1);
        EXPECT_FALSE(pw->m_passwordSet);
      }
  }
  // A saved password goes to the method; an unsaved one does not.
  TskProfile::Profile p;
  p.m_login.m_nInitAuthMethod = 1;
  // With this on, gssapi-keyex would take index 0, where the password method is looked for below.
  p.m_login.m_bTryGssapiKeyexIfAvailable = false;
  // The length 2 leaves out the terminating zero of the literal, which is not part of the
  // password.
  p.m_login.m_password.m_password.SetPlain(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>("pw"), 2));
  for (bool saved : {true, false}) {
    p.m_login.m_password.m_bSavePassword = saved;
    Settings s;
    SshClientSettings::SetFromProfile(s, p, nullptr, nullptr, 0x10);
    auto* pw = dynamic_cast<PwdAuth*>(s.m_authMethods.at(0));
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->m_passwordSet, saved);
  }
}

TEST(ClientKeySelection, Texts) {
  struct Case {
    RefPtr<Settings::Message> m;
    std::string text;
  };
  // Source 0 is the profile, 1 the global keys and 2 the parameters; the case with source 7 gets
  // the parameter wording. Reason 0 is a missing key, 1 a source that can't be used, 2 an error
  // and 3 a key the crypto provider can't handle.
  auto kp = [](uint32_t reason, uint32_t source, uint32_t index, const char16_t* details = nullptr) {
    RefPtr<Settings::KeypairFailure> f(new Settings::KeypairFailure);
    f->m_reason = reason;
    f->m_location = Settings::KeypairLocation{source, index};
    // Without details the error stays unset, and the text then ends after the location.
    if (details) f->m_error.SetException(WStrException(SeqPtr<WCHAR>(details)));
    return RefPtr<Settings::Message>(f.Get());
  };
  // Agent 0 is OpenSSH and 1 is Pageant; the unknown number 5 is described as OpenSSH. Reason 4, a
  // key that doesn't decode, exists only for agents.
  auto ag = [](uint32_t reason, uint32_t agent, uint32_t pos, const char16_t* details = nullptr) {
    RefPtr<Settings::AgentKeyFailure> f(new Settings::AgentKeyFailure);
    f->m_reason = reason;
    f->m_location = Settings::AgentKeyLocation{agent, pos};
    if (details) f->m_error.SetException(WStrException(SeqPtr<WCHAR>(details)));
    return RefPtr<Settings::Message>(f.Get());
  };
  // Concerns a whole store instead of one key, so it has no position. Unlike the agent numbers
  // above, an unknown store is named as such.
  auto st = [](uint32_t store, const char16_t* details = nullptr) {
    RefPtr<Settings::KeyStoreFailure> f(new Settings::KeyStoreFailure);
    f->m_store = store;
    if (details) f->m_error.SetException(WStrException(SeqPtr<WCHAR>(details)));
    return RefPtr<Settings::Message>(f.Get());
  };
  // Details get a full stop only when they lack one: "Access denied" gains it, while "Ends with a
  // stop." stays as it is.
  const std::vector<Case> cases = {
      {kp(0, 0, 4), "The client key in the profile at location 4 does not exist."},
      {kp(0, 2, 3), "The client key at parameter position 3 does not exist."},
      {kp(1, 0, 1), "Client keys from profile file are not available."},
      {kp(1, 1, 5), "Global client keys are disabled."},
      {kp(1, 2, 1), "Parameter-supplied client keys are not available."},
      {kp(3, 1, 2), "The client key was found at global location 2, but it is not supported by the current crypto provider."},
      {kp(2, 1, 2, u"Access denied"), "Error retrieving client key at global location 2. Access denied."},
      {kp(2, 0, 2, u"Ends with a stop."), "Error retrieving client key in the profile at location 2. Ends with a stop."},
      {kp(2, 7, 9), "Error retrieving client key at parameter position 9."},
      {ag(0, 0, 0), "The client key on OpenSSH agent at position 0 does not exist."},
      {ag(1, 1, 1), "Pageant is not available."},
      {ag(2, 1, 1, u"The agent is unresponsive."), "Error contacting Pageant. The agent is unresponsive."},
      {ag(3, 0, 2), "The client key was found on OpenSSH agent at position 2, but it is not supported by the current crypto provider."},
      {ag(4, 5, 3, u"bad blob"), "Failed to decode client key from OpenSSH agent at position 3. bad blob."},
      {st(0, u"Cannot open the file with write block."),
       "Could not retrieve client keys from profile file. Cannot open the file with write block."},
      {st(3, u"The agent is unresponsive."), "Could not retrieve client keys from Pageant. The agent is unresponsive."},
      {st(9), "Could not retrieve client keys from unknown store."},
  };
  for (const Case& c : cases) EXPECT_EQ(N(c.m->Describe()), c.text);
}

TEST(ClientKeySelection, SourcesOffOrMissing) {
  // No agent socket for the whole test, so an agent that runs on the developer's machine isn't
  // asked.
  agentpeers::AuthSock none(std::nullopt);
  // Nothing anywhere: nothing appended, nothing reported.
  RefPtr<Settings> s = Isolated();
  Messages m;
  EXPECT_FALSE(s->LoadClientKeys(m.Callback()));
  // The first text is read only when the check fails, which means there is one; on success the
  // streamed part isn't evaluated.
  EXPECT_TRUE(m.texts.empty()) << m.texts[0];
  EXPECT_TRUE(Methods(s.GetRef()).empty());

  const logintest::TestKeypair k = logintest::MakeTestKeypair(u"ssh-ed25519");
  // The map is keyed by position, so position 1 exists and position 3 below doesn't.
  s->m_paramKeypairs[1] = k.keypair;
  // The global source is refused as a whole because Isolated turned it off; whether location 5
  // exists doesn't matter.
  EXPECT_FALSE(s->AddInitAuth(Settings::KeypairLocation{1, 5}, m.Callback()));
  EXPECT_FALSE(s->AddInitAuth(Settings::KeypairLocation{2, 3}, m.Callback()));
  EXPECT_FALSE(s->AddInitAuth(Settings::KeypairLocation{0, 1}, m.Callback()));  // no profile file
  EXPECT_TRUE(s->AddInitAuth(Settings::KeypairLocation{2, 1}, m.Callback()));
  // One text for each of the three refusals, in call order. The successful call adds none.
  EXPECT_EQ(m.texts, (std::vector<std::string>{"Global client keys are disabled.",
                                               "The client key at parameter position 3 does not exist.",
                                               "Client keys from profile file are not available."}));
  EXPECT_EQ(Methods(s.GetRef()), std::vector<std::string>{"publickey - Parameter 1"});
  // There is no source 3. That is an error of the caller, so it throws instead of going to the
  // callback.
  EXPECT_THROW(s->AddInitAuth(Settings::KeypairLocation{3, 1}, m.Callback()), WException);
  // The parameter key in the automatic method; absent agents say nothing.
  m.texts.clear();
  EXPECT_TRUE(s->LoadClientKeys(m.Callback()));
  EXPECT_TRUE(m.texts.empty());
  // One method from AddInitAuth and one from LoadClientKeys, which appends and leaves the earlier
  // one in place.
  EXPECT_EQ(Methods(s.GetRef()).size(), 2u);
  // Agents that are not there.
  EXPECT_FALSE(s->LoadAgentKeys(Settings::AgentKeyLocation{0, 1}, m.Callback()));
  EXPECT_FALSE(s->LoadAgentKeys(Settings::AgentKeyLocation{1, 1}, m.Callback()));
  EXPECT_EQ(m.texts, (std::vector<std::string>{"OpenSSH agent is not available.", "Pageant is not available."}));
}

TEST(ClientKeySelection, AgentKeys) {
  agentpeers::TmpDir dir;
  const std::string sock = dir.path + "/agent.sock";
  agentpeers::ScriptedAgent agent("unix", sock, "keys100");
  ASSERT_TRUE(agent.Up());
  agentpeers::AuthSock set(sock);
  RefPtr<Settings> s = Isolated();
  Messages m;
  // Positions count from 1, so with 100 keys 0 and 101 lie just outside the range and 100 is the
  // last that works.
  EXPECT_FALSE(s->LoadAgentKeys(Settings::AgentKeyLocation{0, 0}, m.Callback()));
  EXPECT_FALSE(s->LoadAgentKeys(Settings::AgentKeyLocation{0, 101}, m.Callback()));
  EXPECT_TRUE(s->LoadAgentKeys(Settings::AgentKeyLocation{0, 100}, m.Callback()));
  EXPECT_EQ(m.texts, (std::vector<std::string>{"The client key on OpenSSH agent at position 0 does not exist.",
                                               "The client key on OpenSSH agent at position 101 does not exist."}));
  // The two refused positions must not have left an entry in the list.
  ASSERT_EQ(s->m_authMethods.size(), 1u);
  auto* a = dynamic_cast<PkAgentAuth*>(s->m_authMethods.at(0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->m_source.m_keyNr, 100u);
  // The script counts its keys from 0, so position 100 carries the comment of key 99. A lookup
  // that is off by one would show here.
  EXPECT_EQ(N(a->m_key->m_comment), "scripted key 99");
  // All of them (one key, listed 100 times) in the automatic method.
  EXPECT_TRUE(s->LoadClientKeys(m.Callback()));
  // Still the two texts from before: the automatic method had nothing to report.
  EXPECT_EQ(m.texts.size(), 2u);
}

TEST(ClientKeySelection, SilentAgent) {
  agentpeers::TmpDir dir;
  const std::string sock = dir.path + "/agent.sock";
  agentpeers::ScriptedAgent agent("unix", sock, "silent");
  ASSERT_TRUE(agent.Up());
  agentpeers::AuthSock set(sock);
  RefPtr<Settings> s = Isolated();
  const logintest::TestKeypair k = logintest::MakeTestKeypair(u"ssh-ed25519");
  // A usable key next to the silent agent, to show that the timeout doesn't lose keys from other
  // sources.
  s->m_paramKeypairs[1] = k.keypair;
  Messages m;
  // One wait of 5 s for both agents; the parameter key is used anyway.
  EXPECT_TRUE(s->LoadClientKeys(m.Callback()));
  // One text only. The silent OpenSSH agent is reported, while Pageant, which isn't available, is
  // passed over.
  EXPECT_EQ(m.texts, std::vector<std::string>{"Could not retrieve client keys from OpenSSH agent. The agent is unresponsive."});
  m.texts.clear();
  EXPECT_FALSE(s->LoadAgentKeys(Settings::AgentKeyLocation{0, 1}, m.Callback()));
  // The same silence, worded for a single agent key and not for a store, because the caller asked
  // for one position. This call returns false, as there is no other source to turn to.
  EXPECT_EQ(m.texts, std::vector<std::string>{"Error contacting OpenSSH agent. The agent is unresponsive."});
}

}  // namespace

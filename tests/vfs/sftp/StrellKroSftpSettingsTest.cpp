// The mount settings of a remote-SFTP mount: what the Connect, Ssh and Sftp
// groups turn into, the warnings that keep a default, and the fatal records
// that stop the mount.
#include <gtest/gtest.h>

#include "base/Oid.h"
#include "framework/quanta/QtConnect.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshOptions.h"
#include "tests/vfs/sftp/SftpProviderFixture.h"
#include "vfs/KroStartFailure.h"

using namespace sftpprov;
using wintest::WinDriver;

namespace {

using Tree = RefPtr<QtNameValueTree>;

// Children keep the order they are given in, and the tests rely on it: repeated AuthMethod groups
// are reported by index, and the first of two keys with the same name counts. A null value makes a
// group that has no value of its own, such as Ssh, while a Proxy group carries its type there.
Tree Group(const char16_t* name, const char16_t* value, std::vector<Tree> children) {
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  for (const Tree& c : children) nested->Add(RefPtrConst<QtNameValueTree>(c));
  return vfstest::Node(name, value, nested);
}
Tree Key(const char16_t* name, const char16_t* value) { return vfstest::Node(name, value); }

// Host goes in front of the caller's keys, so a test of a missing or empty Host has to build its
// Ssh group with Group instead.
Tree Ssh(std::vector<Tree> more = {}) {
  more.insert(more.begin(), Key(u"Host", u"server.example"));
  return Group(u"Ssh", nullptr, more);
}
// A mount of exactly these groups.
Tree MountOf(const std::vector<Tree>& groups) {
  // With no groups the mount still has its MountPath, so a failed start comes from the missing
  // settings groups and not from a missing path.
  std::vector<Tree> all = {Key(u"MountPath", u"/m")};
  all.insert(all.end(), groups.begin(), groups.end());
  return Group(u"Provider", u"StrellKroSftp", all);
}

Tree NoLogin() { return Group(u"Sftp", nullptr, {Key(u"LogInOnInit", u"No")}); }

// Start fills this. The settings and the values copied from the provider stay null, zero or empty
// unless started is true, so a test must assert started before it follows settings.
struct Outcome {
  RefPtr<SshClient::Settings> settings;
  std::vector<std::string> warnings;  // the messages of the 11601 records
  std::vector<std::string> fatal;     // of the 11201 records
  bool started = false;               // the 11000 record came
  size_t notStarted = 0;               // records that say the mount did not start
  StrellKroSftp* provider = nullptr;
  uint32_t readLevel = 0, realPathFlags = 0;
  uint64_t requestTimeoutMs = 0;
  std::string newline;
};

// Starts a mount with these groups (no login at start unless an Sftp group
// is given), takes its records and ends it.
// With refuse, every connection fails.
Outcome Start(std::vector<Tree> groups, bool refuse = false) {
  bool hasSftp = false;
  // A caller's own Sftp group is left as it is, without a LogInOnInit key added. Such a caller
  // must give that key itself if the mount is not to log in at its start.
  for (const Tree& g : groups) hasSftp = hasSftp || g->m_name->AsSeq().Equals(SeqPtr<WCHAR>(u"Sftp"));
  if (!hasSftp) groups.push_back(NoLogin());
  RefPtr<ScriptedConnector> conn(new ScriptedConnector);
  conn->refuse = refuse;
  Outcome out;
  // RunWith sets this through its last argument. The lambda captures it by reference, so it sees
  // the provider and not the null it holds here.
  StrellKroSftp* provider = nullptr;
  RunWith(
      RefPtr<StrellKroSftp::Connector>(conn), MountOf(groups),
      [&](WinDriver& d) {
        // Drives the mount until its newest record is 11000. A mount that gives up writes no such
        // record, and there the loop ends when Next returns false.
        while (d.Next()) {
          if (!d.logs.empty() && (static_cast<uint32_t>(d.logs.back()->m_code) == 11000)) break;
        }
        for (const RefPtr<QtKroLog>& l : d.logs) {
          const std::string body = vfstest::RenderEncoded(l->m_data->GetData(), true);
          // The 8 is the length of "message=". The text is kept up to the end of the record, so a
          // whole-string comparison needs the message to be the last item. A record without the
          // marker is kept whole and so shows up in a failed comparison.
          const size_t at = body.find("message=");
          const std::string message = at == std::string::npos ? body : body.substr(at + 8);
          if (static_cast<uint32_t>(l->m_code) == 11601) out.warnings.push_back(message);
          if (static_cast<uint32_t>(l->m_code) == 11201) out.fatal.push_back(message);
          if (static_cast<uint32_t>(l->m_code) == 11000) out.started = true;
          ServiceLog record;
          record.AddLogs(l->m_data->GetData());
          // The comparison adds 0 or 1, so a record counts once at most. Records of every code are
          // searched, not just the fatal ones, which lets a test prove that no record at all
          // reports a failed start.
          out.notStarted += record.FindItem(kKroLogNotStarted) != ServiceLog::kNotFound;
        }
        // The provider is read before End, while the mount is still up. The settings are held by a
        // RefPtr, so the caller can inspect them after the mount has ended.
        if (out.started) {
          out.readLevel = provider->m_readPipelineLevel;
          out.realPathFlags = provider->m_realPathStatFlags;
          out.requestTimeoutMs = provider->m_requestTimeoutMs;
          out.newline.assign(provider->m_emulateTextNewline.data(), provider->m_emulateTextNewline.size());
          out.settings = provider->GetClientSettings();
        }
        d.End();
      },
      &provider);
  return out;
}

// One comparison of the joined text checks the number, order and wording of the messages: "a" and
// "b" give "a | b", and no messages give an empty string.
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " | ") + x;
  return s;
}

}  // namespace

TEST(StrellKroSftpSettings, ConnectGroup) {
  Outcome plain = Start({Ssh()});
  ASSERT_TRUE(plain.started);
  const QtConnect& c = plain.settings->m_connect.GetRef();
  // No Connect group and no Port were given, so these are the defaults.
  EXPECT_EQ(c.m_socketProvider, SocketProvider::Any);
  EXPECT_TRUE(c.m_tcpNoDelay);
  EXPECT_EQ(c.m_preferredIPversion, 1);
  EXPECT_EQ(c.m_port, 22);
  EXPECT_FALSE(plain.settings->m_proxySettings->m_usingProxy);

  // Three rules in one start: a proxy without a Port gets the SOCKS port 1080, "maybe" costs a
  // warning, and "2222x" is read as 2222 from its leading digits without any warning.
  Outcome socks = Start({Group(u"Connect", nullptr, {Group(u"Proxy", u"socks5", {Key(u"Host", u"proxy.example")}),
                                                     Key(u"TcpNoDelay", u"maybe")}),
                         Ssh({Key(u"Port", u"2222x")})});
  ASSERT_TRUE(socks.started);
  EXPECT_EQ(socks.settings->m_proxySettings->m_proxyType, SshClient::ProxySettings::Socks5);
  EXPECT_EQ(socks.settings->m_proxySettings->m_port, 1080);
  EXPECT_EQ(socks.settings->m_connect->m_port, 2222);
  EXPECT_EQ(Joined(socks.warnings), "The Connect\\TcpNoDelay setting is invalid.");

  // The upper-case type is recognised, since the complaint is about the missing Host and not about
  // the type.
  Outcome http = Start({Group(u"Connect", nullptr, {Group(u"Proxy", u"HTTP", {})}), Ssh()});
  EXPECT_FALSE(http.started);
  EXPECT_EQ(Joined(http.fatal), "The Connect\\Proxy\\Host setting is missing.");

  // An unknown proxy type is reported as a warning, yet it stops the mount; no default takes its
  // place.
  Outcome odd = Start({Group(u"Connect", nullptr, {Group(u"Proxy", u"carrier pigeon", {})}), Ssh()});
  EXPECT_FALSE(odd.started);
  EXPECT_EQ(Joined(odd.warnings), "The Connect\\Proxy setting is invalid.");

  // An SSH jump proxy reads its keys like the Ssh group.
  Outcome jump = Start({Group(u"Connect", nullptr,
                              {Group(u"Proxy", u"SSH", {Key(u"Host", u"jump.example"), Key(u"Port", u"2200"),
                                                        Key(u"UserName", u"hop")})}),
                        Ssh()});
  ASSERT_TRUE(jump.started) << Joined(jump.fatal);
  // The jump server gets a settings object of its own, with its own host and port, while the main
  // settings still name the final server.
  ASSERT_TRUE(jump.settings->m_jumpProxySettings);
  EXPECT_EQ(vfstest::N(jump.settings->m_jumpProxySettings->m_connect->m_host->AsSeq()), "jump.example");
  EXPECT_EQ(jump.settings->m_jumpProxySettings->m_connect->m_port, 2200);
  EXPECT_EQ(jump.settings->m_proxySettings->m_proxyType, SshClient::ProxySettings::SshJump);
  EXPECT_EQ(vfstest::N(jump.settings->m_connect->m_host->AsSeq()), "server.example");
}

TEST(StrellKroSftpSettings, SshGroup) {
  // An absent Ssh group and an empty Host give different fatal messages. The empty value counts as
  // a missing one.
  EXPECT_EQ(Joined(Start({}).fatal), "The required SSH settings are missing.");
  EXPECT_EQ(Joined(Start({Group(u"Ssh", nullptr, {Key(u"Host", u"")})}).fatal),
            "The required Ssh\\Host setting is missing.");

  Outcome o = Start({Ssh({Key(u"HostKeyBlob", u"AAAA"), Key(u"HostKeyBlob", u"AQID"), Key(u"HostKeyPrint", u"SHA256:x"),
                          Group(u"AuthMethod", u"PublicKey", {}),
                          Group(u"AuthMethod", u"password", {Key(u"Password", u"secret")}),
                          Group(u"AuthMethod", u"Carrier", {}),
                          Group(u"AuthMethod", u"GssApiWithMic", {Key(u"Mechanisms", u"Kerberos,,1.2.3.4")}),
                          Group(u"AuthMethod", u"gssapikeyex", {Key(u"SendUserName", u"Always")}),
                          Key(u"KeepAlive", u"No"), Key(u"NoFlowControl", u"Prefer"), Key(u"Elevation", u"Yes"),
                          Key(u"GlobalRequests", u"sometimes")})});
  ASSERT_TRUE(o.started) << Joined(o.fatal);
  // The index counts the AuthMethod groups as given, from zero and including rejected ones:
  // PublicKey is 0, password 1 and Carrier 2. A rejected method is dropped with a warning and the
  // mount still starts.
  EXPECT_EQ(Joined(o.warnings), "The Ssh\\AuthMethod[0] setting is missing a KeyBlob entry. | "
                                "The Ssh\\AuthMethod[2] setting is invalid. | "
                                "The Ssh\\GlobalRequests setting is invalid.");
  const SshClient::Settings& s = o.settings.GetRef();
  // Repeated HostKeyBlob keys add up. Base64 "AAAA" decodes to three zero bytes and "AQID" to 1,
  // 2, 3, hence the size of 3 and the last byte of 3.
  ASSERT_EQ(s.m_hostKeys.size(), 2u);
  EXPECT_EQ(s.m_hostKeys[0]->GetData().size(), 3u);
  EXPECT_EQ(s.m_hostKeys[1]->GetData()[2], 3);
  EXPECT_EQ(s.m_hostKeyFingerprints.size(), 1u);
  // Five groups less the two rejected ones leave three, still in the order given.
  ASSERT_EQ(s.m_authMethods.size(), 3u);
  EXPECT_TRUE(dynamic_cast<SshClient::PwdAuth*>(s.m_authMethods[0]));
  auto* gmic = dynamic_cast<SshClient::GmicAuth*>(s.m_authMethods[1]);
  ASSERT_TRUE(gmic);
  ASSERT_EQ(gmic->m_mechanisms.size(), 2u);
  EXPECT_EQ(gmic->m_mechanisms[0].m_arcs.size(), 7u);
  EXPECT_EQ(gmic->m_mechanisms[1].m_arcs.size(), 4u);
  auto* gkex = dynamic_cast<SshClient::GkexAuth*>(s.m_authMethods[2]);
  ASSERT_TRUE(gkex);
  EXPECT_EQ(gkex->m_sendUserName, 2);
  // KeepAlive set to No turns off both timers, the one for sending and the one for an unresponsive
  // server.
  EXPECT_EQ(s.m_options->m_sendBasedKeepAliveTimeoutMs, 0u);
  EXPECT_EQ(s.m_options->m_recvBasedUnresponsivenessTimeoutMs, 0u);
  EXPECT_EQ(static_cast<uint32_t>(s.m_options->m_noFlowControl), 112u);
  EXPECT_EQ(static_cast<uint32_t>(s.m_options->m_elevation), 121u);
  EXPECT_TRUE(s.m_noGlobalSettings && s.m_noGlobalHostKeys && s.m_noProfileHostKeys);
}

// A mount that gives up its start says so on its record, which the
// launcher's exit status reads; one whose connection fails at its start
// starts all the same, and none of its records says otherwise (the
// launcher's exit status after a real one: tests/e2e/settings_errors.sh).
TEST(StrellKroSftpSettings, OnlyAMountThatGivesUpSaysItDidNotStart) {
  // One mount lacks its Ssh group, the other has a proxy without a Host. The vector type is
  // spelled out because nested braces alone give the loop no element type to deduce.
  for (const std::vector<Tree>& groups :
       {std::vector<Tree>{}, std::vector<Tree>{Group(u"Connect", nullptr, {Group(u"Proxy", u"HTTP", {})}), Ssh()}}) {
    const Outcome o = Start(groups);
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.fatal.size(), 1u);
    EXPECT_EQ(o.notStarted, 1u) << Joined(o.fatal);
  }
  // LogInOnInit must be Yes here: with the group that Start adds by default, the mount would not
  // log in at its start and the refusal would go untested.
  const Outcome o = Start({Ssh(), Group(u"Sftp", nullptr, {Key(u"LogInOnInit", u"Yes")})}, true);
  EXPECT_TRUE(o.started);
  EXPECT_EQ(o.notStarted, 0u);
}

TEST(StrellKroSftpSettings, SftpGroup) {
  // Warnings are compared whole, and their text can name a setting differently from the key, as
  // LogInOnInit is reported as StartOnInit. The rows cover an odd number of hex digits, a digit
  // that is not hex, a value one above the limit of 1000, an empty number and a prefix in upper
  // case. An unknown key is passed over without a warning.
  const struct {
    const char16_t* key;
    const char16_t* value;
    const char* warning;
  } cases[] = {
      {u"LogInOnInit", u"perhaps", "The Sftp\\StartOnInit setting is invalid."},
      {u"DirHandleMisuse", u"Juggle", "The Sftp\\DirHandleOp setting is invalid."},
      {u"EmulateTextNewline", u"0d0", "The Sftp\\EmulateTextNewline setting is invalid."},
      {u"EmulateTextNewline", u"0dx", "The Sftp\\EmulateTextNewline setting is invalid."},
      {u"ReadPipelineLevel", u"1001", "The Sftp\\ReadPipelineLevel setting is invalid."},
      {u"ReadPipelineLevel", u"", "The Sftp\\ReadPipelineLevel setting is invalid."},
      {u"RealPathStatFlags", u"0X1F", "The Sftp\\RealPathStatFlags setting is invalid."},
      {u"RequestTimeout", u"3601", "The Sftp\\RequestTimeout setting is invalid."},
      {u"RequestTimeout", u"soon", "The Sftp\\RequestTimeout setting is invalid."},
      {u"Unknown", u"anything", ""},
  };
  for (const auto& c : cases) {
    // The first key of a name counts: the case's key goes first.
    Outcome o = Start({Ssh(), Group(u"Sftp", nullptr, {Key(c.key, c.value), Key(u"LogInOnInit", u"No")})});
    // A bad value in this group does not stop the mount.
    ASSERT_TRUE(o.started);
    EXPECT_EQ(Joined(o.warnings), c.warning) << vfstest::N(SeqPtr<WCHAR>(c.key));
    // A wrong time-out keeps the default of a minute.
    if (!SeqPtr<WCHAR>(c.key).Equals(SeqPtr<WCHAR>(u"RequestTimeout"))) continue;
    EXPECT_EQ(o.requestTimeoutMs, 60000u);
  }
  Outcome o = Start({Ssh(), Group(u"Sftp", nullptr,
                                  {Key(u"LogInOnInit", u"No"), Key(u"EmulateTextNewline", u"0d 0A"),
                                   Key(u"ReadPipelineLevel", u"1000"), Key(u"RealPathStatFlags", u"0x1F"),
                                   Key(u"RequestTimeout", u"0")})});
  ASSERT_TRUE(o.started);
  EXPECT_EQ(Joined(o.warnings), "");
  // The hex bytes may be separated by a space and use either case: "0d 0A" becomes 13 and 10.
  EXPECT_EQ(o.newline, "\r\n");
  // 1000 is the highest level accepted, as 1001 is refused above.
  EXPECT_EQ(o.readLevel, 1000u);
  // The lower-case prefix selects hexadecimal: 0x1F is 16 + 15 = 31.
  EXPECT_EQ(o.realPathFlags, 31u);
  EXPECT_EQ(o.requestTimeoutMs, 0u);  // no limit
}

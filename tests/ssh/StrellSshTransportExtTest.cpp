// EXT_INFO both ways, the no-flow-control state handed to the connection,
// delayed compression with NEWCOMPRESS, and the re-exchanges that new lists
// or the end of authentication call for, from scripted packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ssh/TransportHarness.h"

using namespace transporttest;

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds one EXT_INFO entry, name then value, each a length-prefixed string. The caller puts the
// U32 count in front, so that count must match the number of entries appended. The value may
// itself be packed, as for "delay-compression", where it holds two name lists.
std::string Ext(const std::string& name, const std::string& value) { return Str(name) + Str(value); }

RefPtr<QtSshOptions> Options(void (*f)(QtSshOptions&)) {
  RefPtr<QtSshOptions> o(new QtSshOptions);
  f(o.GetRef());
  return o;
}

}  // namespace

// Type 7 is EXT_INFO. Whether it goes out depends on three inputs: the "ext-info-s" marker in the
// server's kex list, our m_sendExtInfo option and, at that option's default, whether the server's
// version string names one that can't take the message. An explicit Yes overrides the last of
// these, an explicit No wins over the server's offer.
TEST(StrellSshTransportExt, OurExtInfoFollowsTheFirstNewKeys) {
  struct Case {
    const char* name;
    std::string serverVersion;
    void (*options)(QtSshOptions&);
    bool serverOffers;
    std::string expect;  // the EXT_INFO payload, or "<none>"
  };
  // Entries keep this order in the expected payloads, and the leading count follows from them: 3
  // for these alone, 4 once "no-flow-control" is appended. "d" is the elevation value for default
  // options; the No setting gives "n".
  const std::string base = Ext("elevation", "d") + Ext("ext-auth-info", "") + Ext("global-requests-ok", "");
  const std::vector<Case> cases = {
      {"defaults", "SSH-2.0-OpenSSH_9.2", [](QtSshOptions&) {}, true, U32(4) + base + Ext("no-flow-control", "s")},
      {"no ext-info-s", "SSH-2.0-OpenSSH_9.2", [](QtSshOptions&) {}, false, "<none>"},
      {"option No", "SSH-2.0-OpenSSH_9.2", [](QtSshOptions& o) { o.m_sendExtInfo = SshSendExtInfo::No; }, true,
       "<none>"},
      {"default with a server that cannot take it", "SSH-2.0-CrushFTPSSHD", [](QtSshOptions&) {}, true, "<none>"},
      {"Yes with that server", "SSH-2.0-CrushFTPSSHD", [](QtSshOptions& o) { o.m_sendExtInfo = SshSendExtInfo::Yes; },
       true, U32(4) + base + Ext("no-flow-control", "s")},
      {"preferred, elevation No", "SSH-2.0-OpenSSH_9.2",
       [](QtSshOptions& o) {
         o.m_noFlowControl = SshNoFlowControl::Preferred;
         o.m_elevation = SshElevation::No;
       },
       true,
       U32(4) + Ext("elevation", "n") + Ext("ext-auth-info", "") + Ext("global-requests-ok", "") +
           Ext("no-flow-control", "p")},
      {"no-flow-control unsupported", "SSH-2.0-OpenSSH_9.2",
       [](QtSshOptions& o) { o.m_noFlowControl = SshNoFlowControl::Unsupported; }, true, U32(3) + base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunScript([&](Harness& h) {
      h.Start();
      h.Put(h.options, Options(c.options));
      h.Begin("aes128-ctr", "hmac-sha2-256", "none", c.serverVersion);
      ServerLists l;
      if (!c.serverOffers) l.kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
      FirstKex(h, l);
      EXPECT_EQ(h.LastSent(7), c.expect);
      // Never again, not even after a re-exchange.
      h.Put(h.packet, 3, 20, KexInitPayload(l));
      h.Put(h.packet, 4, 31);
      h.Put(h.packet, 5, 21);
      h.Settle();
      // Just the KEXINIT and NEWKEYS of the re-exchange; a repeated EXT_INFO would show up as a 7
      // after the 21.
      EXPECT_EQ(Join(h.SentTypes()), "20 21");
      EXPECT_EQ(h.Error(), "");
    });
  }
}

TEST(StrellSshTransportExt, NoFlowControlLeftOutAfterTheServersUnrecognizedValue) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    // The server's first KEXINIT lacks "ext-info-s": nothing is sent yet.
    ServerLists l;
    l.kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    FirstKex(h, l);
    EXPECT_EQ(h.LastSent(7), "<none>");
    // FirstKex takes packet numbers 0 to 2, so scripts go on at 3. "x" is neither "p" nor "s", and
    // it arrives while our own EXT_INFO is still unsent, so it can still shape what we send.
    h.Put(h.packet, 3, 7, U32(1) + Ext("no-flow-control", "x"));
    // The default lists offer "ext-info-s", so this re-exchange is the first chance to send
    // EXT_INFO. It goes out right after our NEWKEYS, which the handler's result to packet 31
    // triggers; the server's NEWKEYS isn't needed for it.
    h.Put(h.packet, 4, 20, KexInitPayload(ServerLists()));
    h.Put(h.packet, 5, 31);
    h.Settle();
    EXPECT_EQ(h.LastSent(7), U32(3) + Ext("elevation", "d") + Ext("ext-auth-info", "") + Ext("global-requests-ok", ""));
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshTransportExt, ServerExtInfoTable) {
  struct Case {
    const char* name;
    std::string payload;
    std::string expect;  // fields of the parsed message, or the error
  };
  // Longer than the 40 bytes the description prints, so the hex text is cut and the full size of
  // 60 is appended.
  const std::string sixty(60, '\xab');
  // m_noFlowControl holds the character "p" as 112; an unrecognized value gives 2 with its bytes
  // in hex ("x" is 78), and no entry at all gives 1. An empty value counts as "p" but is still
  // described. Ten entries need at least 10 * 8 = 80 bytes for their lengths, and 26 follow. In
  // "value missing" the length reads 00 00 00 78, so 120 bytes are announced and three are left. A
  // 508-character name is refused as if the data had ended, though it is complete.
  const std::vector<Case> cases = {
      {"flow control x", U32(1) + Ext("no-flow-control", "x"), "nfc=2 desc=78 gr=0 ssa=<null>"},
      {"flow control p", U32(1) + Ext("no-flow-control", "p"), "nfc=112 desc=<null> gr=0 ssa=<null>"},
      {"flow control empty", U32(1) + Ext("no-flow-control", ""), "nfc=112 desc=(empty) gr=0 ssa=<null>"},
      {"flow control 60 bytes", U32(1) + Ext("no-flow-control", sixty),
       "nfc=2 desc=" + Repeat("AB", 40) + "... (40 of 60 bytes shown) gr=0 ssa=<null>"},
      {"others",
       U32(4) + Ext("server-sig-algs", "ssh-ed25519,rsa-sha2-512") + Ext("global-requests-ok", "x") +
           Ext("elevation", "y") + Ext("ping@openssh.com", "0"),
       "nfc=1 desc=<null> gr=1 ssa=ssh-ed25519,rsa-sha2-512"},
      {"count too large", U32(10) + std::string(26, '\0'),
       "7/2 StrellSshTransport: number of extensions in SshMsg.ExtInfo too large given packet size"},
      {"no count", std::string("\0\0", 2),
       "7/2 StrellSshTransport: premature end of received SshMsg.ExtInfo at number of extensions"},
      {"value missing", U32(1) + Str("no-flow-control") + std::string(4, '\0').substr(0, 3) + "xxxx",
       "7/2 StrellSshTransport: premature end of received SshMsg.ExtInfo at extension value"},
      {"name too long", U32(1) + Ext(std::string(508, 'n'), ""),
       "7/2 StrellSshTransport: premature end of received SshMsg.ExtInfo at extension name"},
      {"delay-compression cut short", U32(1) + Ext("delay-compression", Str("zlib")),
       "7/2 StrellSshTransport: premature end of received 'delay-compression' extension value at S2C algorithms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunScript([&](Harness& h) {
      h.Start();
      h.Begin();
      FirstKex(h);
      // Reading a port empties it, so this makes the count below cover the row's payload alone.
      h.All(h.extInfo);
      h.Put(h.packet, 3, 7, c.payload);
      h.Settle();
      std::string got = h.Error();
      if (got.empty()) {
        std::vector<RefPtr<QtSshExtInfo>> e = h.All(h.extInfo);
        EXPECT_EQ(e.size(), 1u);
        if (e.empty()) return;
        got = "nfc=" + std::to_string(static_cast<uint32_t>(e[0]->m_noFlowControl)) +
              " desc=" + Narrow(e[0]->m_noFlowControlNonStdValDesc) +
              " gr=" + std::to_string(e[0]->m_globalRequestsOk) + " ssa=" + Narrow(e[0]->m_serverSigAlgs);
      }
      EXPECT_EQ(got, c.expect);
    });
  }
}

TEST(StrellSshTransportExt, ExtInfoOnlyWhileIdleAndBeforeAuthentication) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    h.Put(h.packet, 0, 20, KexInitPayload(ServerLists()));
    // A count of zero is a well-formed payload, so the refusal comes from the state and not from
    // the contents.
    h.Put(h.packet, 1, 7, U32(0));
    h.Settle();
    EXPECT_EQ(h.Error(), "7/2 StrellSshTransport: SshMsg.ExtInfo received while key exchange in progress");
  });
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    FirstKex(h);
    h.Put(h.packet, 3, 52);
    h.Put(h.packet, 4, 7, U32(0));
    h.Settle();
    EXPECT_EQ(h.Error(), "7/2 StrellSshTransport: SshMsg.ExtInfo received after SshMsg.UserAuthSuccess");
  });
}

// Agreement takes support on both sides and a preference on at least one: "s" with "s" gives
// false, "s" with "p" gives true in either order. Our Unsupported blocks it even when the server
// prefers it.
TEST(StrellSshTransportExt, NoFlowControlAgreedAtAuthentication) {
  struct Case {
    SshNoFlowControl ours;
    const char* server;
    bool agreed;
  };
  const Case cases[] = {
      {SshNoFlowControl::Unspecified, "p", true},  // ours becomes "s"
      {SshNoFlowControl::Supported, "s", false},  {SshNoFlowControl::Preferred, "s", true},
      {SshNoFlowControl::Preferred, "p", true},   {SshNoFlowControl::Unsupported, "p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.ours)) + c.server);
    RunScript([&](Harness& h) {
      h.Start();
      RefPtr<QtSshOptions> o(new QtSshOptions);
      o->m_noFlowControl = c.ours;
      h.Put(h.options, o);
      h.Begin();
      FirstKex(h);
      h.Put(h.packet, 3, 7, U32(1) + Ext("no-flow-control", c.server));
      // The outcome is handed to the connection at USERAUTH_SUCCESS, after which no EXT_INFO is
      // accepted that could alter it.
      h.Put(h.packet, 4, 52);
      h.Settle();
      std::vector<RefPtr<QtSshExtensions>> e = h.All(h.extensions);
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0]->m_noFlowControl, c.agreed);
    });
  }
}

TEST(StrellSshTransportExt, DelayedCompressionAgreedAndSwitchedAfterAuthentication) {
  RunScript([](Harness& h) {
    h.Start();
    h.Put(h.options, Options([](QtSshOptions& o) { o.m_delayCompression = true; }));
    h.Begin("aes128-ctr", "hmac-sha2-256", "zlib,none");
    // Held back until authentication.
    EXPECT_EQ(KexInitLists(h.LastSent(20))[6], "none");
    ServerLists l;
    l.comprC2S = l.comprS2C = "none,zlib@openssh.com";
    FirstKex(h, l);
    const std::string ours = h.LastSent(7);
    EXPECT_NE(ours.find(Ext("delay-compression", Str("zlib,none") + Str("zlib,none"))), std::string::npos);
    // Our EXT_INFO tells the codec that nothing is agreed yet.
    std::vector<RefPtr<QtSshNewCompressState>> in = h.All(h.ncsInSeen);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(Narrow(in[0]->m_newCompressAlg), "<null>");

    // The server puts "none" first for client-to-server and lists "zlib" alone for the other
    // direction. We offered "zlib,none" both ways, and the first of ours that the server also
    // lists is "zlib" in each direction.
    h.Put(h.packet, 3, 7, U32(1) + Ext("delay-compression", Str("none,zlib") + Str("zlib")));
    h.Settle();
    in = h.All(h.ncsInSeen);
    std::vector<RefPtr<QtSshNewCompressState>> out = h.All(h.ncsOutSeen);
    ASSERT_EQ(in.size(), 1u);
    // This port wasn't read before, so out[0] still belongs to our own EXT_INFO and out[1] to the
    // server's.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Narrow(in[0]->m_newCompressAlg), "zlib");
    EXPECT_EQ(Narrow(out[1]->m_newCompressAlg), "zlib");  // our list decides the order

    // A re-exchange before the decoder switched conflicts with it.
    h.Put(h.packet, 4, 52);
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "8");  // NEWCOMPRESS; no re-exchange of our own
    h.Put(h.packet, 5, 20, KexInitPayload(l));
    h.Settle();
    EXPECT_EQ(h.Error(),
              "7/2 StrellSshTransport: SshMsg.KexInit received in conflict with delayed compression negotiation");
  });
}

// When no delayed compression was agreed by EXT_INFO, compression is turned on by a KEXINIT of our
// own after authentication, now carrying the names held back at first.
TEST(StrellSshTransportExt, CompressionTurnedOnByAReExchangeAfterAuthentication) {
  RunScript([](Harness& h) {
    h.Start();
    h.Put(h.options, Options([](QtSshOptions& o) { o.m_delayCompression = true; }));
    // An OpenSSH 7.4 server gets no delay-compression offer and answers
    // with "zlib@openssh.com" alone.
    h.Begin("aes128-ctr", "hmac-sha2-256", "zlib,none", "SSH-2.0-OpenSSH_7.4");
    ServerLists l;
    l.comprC2S = l.comprS2C = "none,zlib@openssh.com";
    FirstKex(h, l);
    EXPECT_EQ(h.LastSent(7).find("delay-compression"), std::string::npos);
    EXPECT_EQ(Narrow(h.m_transport->m_negComprAlgIn), "none");
    h.SentTypes();
    h.Put(h.packet, 3, 52);
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "20");
    EXPECT_EQ(KexInitLists(h.LastSent(20))[6], "zlib,zlib@openssh.com,none");
    h.Put(h.packet, 4, 20, KexInitPayload(l));
    h.Put(h.packet, 5, 31);
    h.Put(h.packet, 6, 21);
    h.Settle();
    EXPECT_EQ(Narrow(h.m_transport->m_negComprAlgIn), "zlib@openssh.com");
    EXPECT_EQ(Narrow(h.m_transport->m_negComprAlgOut), "zlib@openssh.com");
    // Checked once per connection.
    h.SentTypes();
    h.Put(h.trigger, RefPtr<QtSshKexTrigger>(new QtSshKexTrigger));
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "20");
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshTransportExt, NewListsStartAReExchangeOnlyWhenTheResultChanges) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin("aes128-ctr,aes256-ctr", "hmac-sha2-256", "none");
    ServerLists l;
    // The server accepts both ciphers, so the first name in our list decides: aes128-ctr here.
    l.cipherC2S = l.cipherS2C = "aes128-ctr,aes256-ctr";
    FirstKex(h, l);
    // A re-exchange of our own waits for authentication; without this packet the empty result
    // below would prove nothing.
    h.Put(h.packet, 3, 52);
    h.Settle();
    h.SentTypes();
    // Another list with the same outcome stays pending.
    h.Put(h.algs, RefPtr<QtSshAlgs>(new QtSshAlgs(Text("aes128-ctr"), Text("hmac-sha2-256"), Text("none"))));
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "");
    // One that changes the cipher starts a re-exchange offering it.
    h.Put(h.algs, RefPtr<QtSshAlgs>(new QtSshAlgs(Text("aes256-ctr"), Text("hmac-sha2-256"), Text("none"))));
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "20");
    EXPECT_EQ(KexInitLists(h.LastSent(20))[2], "aes256-ctr");
    EXPECT_EQ(h.Error(), "");
  });
}

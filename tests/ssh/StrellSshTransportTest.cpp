// The transport driven from scripted packets: the start-up hand-off, our
// KEXINIT, negotiation with its failures, the key-exchange cycle in both
// orders of NEWKEYS and result, the derived keys against a derivation of
// their own, strict key exchange and the prefix-truncation checks,
// re-exchanges, EXT_INFO both ways, SERVICE_ACCEPT and the other transport
// messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ssh/TransportHarness.h"

using namespace transporttest;

namespace {

// RFC 4253 section 7.2, written out for SHA-256.
std::string Derive(const std::string& k, const std::string& h, char letter, const std::string& sid, size_t len) {
  // K goes in with its length prefix, H and the session id raw; letter and session id enter the
  // first digest alone. Each further digest covers K, H and all output so far, so 64 bytes take
  // two rounds of 32 and 16 bytes are half of one.
  std::string out = Sha256(Str(k) + h + std::string(1, letter) + sid);
  while (out.size() < len) out += Sha256(Str(k) + h + out);
  return out.substr(0, len);
}

}  // namespace

// Walks one exchange step by step and checks after each what has gone out. The order matters:
// outbound keys follow our own NEWKEYS, which the handler's result triggers, while inbound keys
// wait for the server's NEWKEYS.
TEST(StrellSshTransport, FirstExchangeSendsKexInitDerivesKeysAndSwitchesBothWays) {
  RunScript([](Harness& h) {
    h.Start();
    h.Put(h.obfs, RefPtr<QtSshObfuscation>(new QtSshObfuscation));
    h.Begin("aes128-ctr", "hmac-sha2-512", "none");
    EXPECT_EQ(h.All(h.obfsSeen).size(), 1u);
    EXPECT_EQ(h.All(h.versionSeen).size(), 1u);
    // The number before the slash counts exchanges; the one after it tells how this one began: 0
    // for the first, 1 when we start it, 2 when the server does, as in "2/1" and "3/2" further
    // down.
    EXPECT_EQ(KexStarts(h), "1/0");

    // Our KEXINIT: both directions alike, the markers at the end of the kex
    // list, empty languages.
    EXPECT_EQ(Join(h.SentTypes()), "20");
    // The ten lists come in wire order: kex, host key, then client-to-server and server-to-client
    // pairs for cipher, MAC, compression and language.
    std::vector<std::string> lists = KexInitLists(h.LastSent(20));
    ASSERT_EQ(lists.size(), 10u);
    EXPECT_EQ(lists[0], "curve25519-sha256,kex-strict-c-v00@openssh.com,ext-info-c");
    EXPECT_EQ(lists[1], "ssh-ed25519,rsa-sha2-256");
    EXPECT_EQ(lists[2], "aes128-ctr");
    EXPECT_EQ(lists[3], "aes128-ctr");
    EXPECT_EQ(lists[4], "hmac-sha2-512");
    EXPECT_EQ(lists[6], "none");
    EXPECT_EQ(lists[8], "");
    EXPECT_EQ(lists[9], "");
    const std::string ours = h.LastSent(20);
    // The KEXINIT ends in the first_kex_packet_follows flag, false here, and a reserved uint32 of
    // zero, five bytes in all.
    EXPECT_EQ(ours.substr(ours.size() - 5), std::string(5, '\0'));

    ServerLists server;
    server.macC2S = server.macS2C = "hmac-sha2-512";
    h.Put(h.packet, 0, 20, KexInitPayload(server));
    h.Settle();
    ASSERT_EQ(h.kex.created.size(), 1u);
    EXPECT_EQ(h.kex.created[0], "curve25519-sha256");
    ASSERT_EQ(h.kex.infos.size(), 1u);
    const QtSshKexInfo& info = h.kex.infos[0].GetRef();
    EXPECT_EQ(info.m_kexNr, 1u);
    EXPECT_EQ(Narrow(info.m_localVersion), "SSH-2.0-1.0 StrellSsh: test");
    EXPECT_EQ(Narrow(info.m_remoteVersionUnsanitized), "SSH-2.0-OpenSSH_9.2p1");
    // Both KEXINIT payloads must reach the handler byte for byte, as they go into the exchange
    // hash; a payload built anew could differ in its random cookie.
    EXPECT_EQ(AsString(info.m_localKexInit->m_data), ours);
    EXPECT_EQ(AsString(info.m_remoteKexInit->m_data), KexInitPayload(server));
    EXPECT_EQ(Narrow(info.m_negKexAlg), "curve25519-sha256");
    EXPECT_EQ(Narrow(info.m_negHostKeyAlg), "ssh-ed25519");
    EXPECT_TRUE(h.m_transport->m_kexStrict);

    // The handler's result: NEWKEYS, the outbound keys, then EXT_INFO.
    h.Put(h.packet, 1, 31);
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "21 7");
    std::vector<RefPtr<QtSshSessionId>> sid = h.All(h.sessionId);
    ASSERT_EQ(sid.size(), 1u);
    // The hash of the first exchange becomes the session id, which is why h.kex.h stands for both
    // H and the session id in the derivations below.
    EXPECT_EQ(AsString(sid[0]->m_sessionId), h.kex.h);
    std::vector<RefPtr<QtSshKeyMaterial>> out = h.All(h.keysOut);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Narrow(out[0]->m_cipherAlg), "aes128-ctr");
    EXPECT_EQ(Narrow(out[0]->m_macAlg), "hmac-sha2-512");
    EXPECT_TRUE(out[0]->m_kexStrict);
    // Letters A, C and E give IV, cipher key and MAC key for client-to-server, which is our
    // outbound side; B, D and F give the same for inbound.
    EXPECT_EQ(AsString(out[0]->m_iv), Derive(h.kex.k, h.kex.h, 'A', h.kex.h, 16));
    EXPECT_EQ(AsString(out[0]->m_cipherKey), Derive(h.kex.k, h.kex.h, 'C', h.kex.h, 16));
    // 64 bytes: two digests, the second over the first.
    EXPECT_EQ(AsString(out[0]->m_macKey), Derive(h.kex.k, h.kex.h, 'E', h.kex.h, 64));
    // Until the server's NEWKEYS arrives its packets still use the old protection, so the decoder
    // must not get new keys yet.
    EXPECT_TRUE(h.All(h.keysIn).empty());
    EXPECT_EQ(h.All(h.outDone).size(), 1u);

    h.Put(h.packet, 2, 21);
    h.Settle();
    std::vector<RefPtr<QtSshKeyMaterial>> in = h.All(h.keysIn);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(AsString(in[0]->m_iv), Derive(h.kex.k, h.kex.h, 'B', h.kex.h, 16));
    EXPECT_EQ(AsString(in[0]->m_cipherKey), Derive(h.kex.k, h.kex.h, 'D', h.kex.h, 16));
    EXPECT_EQ(AsString(in[0]->m_macKey), Derive(h.kex.k, h.kex.h, 'F', h.kex.h, 64));
    EXPECT_EQ(h.All(h.inDone).size(), 1u);
    EXPECT_EQ(h.m_transport->m_state, StrellSshTransport::kIdle);
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshTransport, ServerNewKeysBeforeTheResultHoldsLaterPackets) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    h.SentTypes();
    h.Put(h.packet, 0, 20, KexInitPayload(ServerLists()));
    // The kex packet, the server's NEWKEYS and a DEBUG in one batch: the
    // handler has not answered when NEWKEYS is taken.
    h.Put(h.packet, 1, 31);
    h.Put(h.packet, 2, 21);
    h.Put(h.packet, 3, 4, std::string(1, '\1') + Str("after") + Str(""));
    // A KEXINIT right behind the server's NEWKEYS starts the next exchange
    // once this one has ended.
    h.Put(h.packet, 4, 20, KexInitPayload(ServerLists()));
    h.Settle();
    // Everything above is handled in one settling. "21 7" ends our part of the first exchange, and
    // the 20 answers the server's second KEXINIT.
    EXPECT_EQ(Join(h.SentTypes()), "21 7 20");
    EXPECT_EQ(KexStarts(h), "1/0 2/2");
    EXPECT_EQ(h.All(h.keysOut).size(), 1u);
    EXPECT_EQ(h.All(h.keysIn).size(), 1u);
    std::vector<RefPtr<QtSshDebug>> d = h.All(h.debug);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(Narrow(d[0]->m_messageUnsanitized), "after");
    EXPECT_EQ(h.m_transport->m_state, StrellSshTransport::kKexRunning);
  });
}

// One row of the negotiation table. The server's lists are the harness defaults except where the
// row changes them, and kexNames, nullHostKey and ciphers shape our side.
struct NegotiationCase {
  const char* name;
  ServerLists server;
  std::string kexNames;
  bool nullHostKey;
  std::string serverVersion;
  std::string ciphers;
  std::string expect;  // "kex/hostkey/cipherIn/cipherOut/macIn/macOut" or the error
};

// For each algorithm the first name in our own list that the server also has wins, separately per
// direction. Failures give disconnect reason 3 and name both lists, with markers such as
// "ext-info-s" left out of the remote list and known names turned to display form.
TEST(StrellSshTransport, NegotiationTable) {
  auto lists = [](auto f) {
    ServerLists l;
    f(l);
    return l;
  };
  // GCM stands first, so it wins wherever both sides keep it; aes128-ctr is what is left when GCM
  // is withheld from OpenSSH 6.3.
  const std::string gcm = "aes256-gcm@openssh.com,aes128-ctr";
  const std::vector<NegotiationCase> cases = {
      {"client order wins", lists([](ServerLists& l) { l.cipherC2S = l.cipherS2C = "aes256-ctr,aes128-ctr"; }),
       "curve25519-sha256", false, "SSH-2.0-OpenSSH_9.2", "aes128-ctr,aes256-ctr",
       "curve25519-sha256/ssh-ed25519/aes128-ctr/aes128-ctr/hmac-sha2-256/hmac-sha2-256"},
      {"directions apart", lists([](ServerLists& l) {
         // The server-to-client list settles our inbound cipher and the client-to-server list our
         // outbound MAC, hence aes256-ctr in third place of the result and the ETM name in last.
         l.cipherS2C = "aes256-ctr";
         l.macC2S = "hmac-sha2-256-etm@openssh.com";
       }),
       "curve25519-sha256", false, "SSH-2.0-OpenSSH_9.2", "aes128-ctr,aes256-ctr",
       "curve25519-sha256/ssh-ed25519/aes256-ctr/aes128-ctr/hmac-sha2-256/hmac-sha2-256-etm@openssh.com"},
      {"AEAD takes no MAC", lists([](ServerLists& l) {
         // The MAC lists have no name in common, yet the row succeeds: with an AEAD cipher the MAC
         // isn't negotiated, and both MAC names stay empty, which leaves the trailing "//".
         l.cipherC2S = l.cipherS2C = "aes256-gcm@openssh.com";
         l.macC2S = l.macS2C = "umac-64@openssh.com";
       }),
       "curve25519-sha256", false, "SSH-2.0-OpenSSH_9.2", gcm,
       "curve25519-sha256/ssh-ed25519/aes256-gcm@openssh.com/aes256-gcm@openssh.com//"},
      {"only markers", lists([](ServerLists& l) { l.kex = "ext-info-s,kex-strict-s-v00@openssh.com"; }),
       "curve25519-sha256", false, "SSH-2.0-OpenSSH_9.2", "aes128-ctr",
       "7/3 StrellSshTransport: no mutually supported key exchange algorithm. Local list: Curve25519. Remote list: ."},
      {"no common cipher", lists([](ServerLists& l) { l.cipherS2C = "3des-cbc"; }), "curve25519-sha256", false,
       "SSH-2.0-OpenSSH_9.2", "aes128-ctr",
       "7/3 StrellSshTransport: no mutually supported inbound encryption algorithm. Local list: aes128-ctr. Remote "
       "list: 3des-cbc."},
      {"no common MAC", lists([](ServerLists& l) { l.macC2S = "umac-64@openssh.com"; }), "curve25519-sha256", false,
       "SSH-2.0-OpenSSH_9.2", "aes128-ctr",
       "7/3 StrellSshTransport: no mutually supported outbound MAC algorithm. Local list: "
       "hmac-sha2-256,hmac-sha2-256-etm. Remote list: umac-64@openssh.com."},
      {"host key mismatch, display names from the bottom",
       lists([](ServerLists& l) { l.hostKey = "ssh-rsa,ecdsa-sha2-nistp256"; }), "curve25519-sha256", false,
       "SSH-2.0-OpenSSH_9.2", "aes128-ctr",
       "7/3 StrellSshTransport: no mutually supported host key algorithm. Local list: Ed25519,RSA/sha2-256. Remote "
       "list: RSA/sha1,ECDSA/nistp256."},
      {"null host key with a kex that allows it", lists([](ServerLists& l) { l.hostKey = "null"; }),
       "curve25519-sha256", true, "SSH-2.0-OpenSSH_9.2", "aes128-ctr",
       "curve25519-sha256//aes128-ctr/aes128-ctr/hmac-sha2-256/hmac-sha2-256"},
      {"null host key with a kex that does not", lists([](ServerLists& l) { l.hostKey = "null"; }), "curve25519-sha256",
       false, "SSH-2.0-OpenSSH_9.2", "aes128-ctr",
       "7/3 StrellSshTransport: no mutually supported host key algorithm. Local list: Ed25519,RSA/sha2-256. Remote "
       "list: null."},
      {"OpenSSH 6.3 is offered no GCM",
       lists([](ServerLists& l) { l.cipherC2S = l.cipherS2C = "aes256-gcm@openssh.com"; }), "curve25519-sha256", false,
       "SSH-2.0-OpenSSH_6.3", gcm,
       "7/3 StrellSshTransport: no mutually supported inbound encryption algorithm. Local list: aes128-ctr. Remote "
       "list: aes256-gcm."},
      {"OpenSSH without a version keeps GCM",
       lists([](ServerLists& l) { l.cipherC2S = l.cipherS2C = "aes256-gcm@openssh.com"; }), "curve25519-sha256", false,
       "SSH-2.0-OpenSSH_x", gcm, "curve25519-sha256/ssh-ed25519/aes256-gcm@openssh.com/aes256-gcm@openssh.com//"},
  };
  for (const NegotiationCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunScript([&](Harness& h) {
      TransportSetup setup;
      setup.kexNames = c.kexNames;
      setup.nullHostKey = c.nullHostKey;
      h.Start(setup);
      h.Begin(c.ciphers, "hmac-sha2-256,hmac-sha2-256-etm@openssh.com", "none", c.serverVersion);
      h.Put(h.packet, 0, 20, KexInitPayload(c.server));
      h.Settle();
      std::string got = h.Error();
      if (got.empty()) {
        const StrellSshTransport& t = *h.m_transport;
        got = Narrow(t.m_negKexAlg) + "/" + Narrow(t.m_negHostKeyAlg) + "/" + Narrow(t.m_negCipherAlgIn) + "/" +
              Narrow(t.m_negCipherAlgOut) + "/" + Narrow(t.m_negMacAlgIn) + "/" + Narrow(t.m_negMacAlgOut);
      } else {
        std::vector<RefPtr<QtSshKexMismatch>> m = h.All(h.mismatch);
        EXPECT_EQ(m.size(), 1u);
      }
      EXPECT_EQ(got, c.expect);
    });
  }
}

// With the flag set, group exchange goes last for m_impl 3 and for a default PeerSoftware; m_impl
// 2 keeps the order, and so does a cleared flag.
TEST(StrellSshTransport, GroupExchangeLastWithTheModuleFlag) {
  StrellSsh::PeerSoftware openSsh, own, unknown;
  openSsh.m_impl = 3;
  own.m_impl = 2;
  EXPECT_TRUE(StrellSshTransport::GroupExchangeGoesLast(true, 1, openSsh));
  EXPECT_TRUE(StrellSshTransport::GroupExchangeGoesLast(true, 1, unknown));
  EXPECT_FALSE(StrellSshTransport::GroupExchangeGoesLast(true, 1, own));
  EXPECT_FALSE(StrellSshTransport::GroupExchangeGoesLast(false, 1, openSsh));
  // The names moved keep their order among themselves, and so do the ones left in front; the GSS
  // group exchange name counts as one to move, as the second call shows.
  EXPECT_EQ(Narrow(StrellSshTransport::MoveGroupExchangeLast(
                       u"curve25519-sha256,diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256")
                       .AsSeq()),
            "curve25519-sha256,diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256");
  EXPECT_EQ(Narrow(StrellSshTransport::MoveGroupExchangeLast(
                       u"diffie-hellman-group-exchange-sha1,gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==,"
                       u"diffie-hellman-group-exchange-sha256,ecdh-sha2-nistp256")
                       .AsSeq()),
            "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha1,gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==,"
            "diffie-hellman-group-exchange-sha256");
}

TEST(StrellSshTransport, MismatchTextIsBoundedAndPrintable) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin("aes128-ctr");
    ServerLists l;
    std::string many;
    // Each name has 11 characters, so 120 of them with commas make 1439, well past the limit on
    // the text.
    for (int i = 0; i < 120; ++i) many += (many.empty() ? "" : ",") + std::string("cipher-") + std::to_string(1000 + i);
    // The tab must come out as "?", as remote text is made printable before it enters the error.
    l.cipherS2C = "a\tb," + many;
    h.Put(h.packet, 0, 20, KexInitPayload(l));
    h.Settle();
    const std::string e = h.Error();
    const std::string head =
        "7/3 StrellSshTransport: no mutually supported inbound encryption algorithm. Local list: aes128-ctr. Remote "
        "list: ";
    // ASSERT, since substr below would throw if the error were shorter than head.
    ASSERT_EQ(e.substr(0, head.size()), head);
    const std::string remote = e.substr(head.size());
    EXPECT_EQ(remote.substr(0, 4), "a?b,");
    EXPECT_EQ(remote.size(), 997u + 4u);  // 997 characters, "..." and the final "."
    EXPECT_EQ(remote.substr(997), "....");
  });
}

TEST(StrellSshTransport, WrongGuessOfTheServersFirstKexPacketIsDropped) {
  for (bool sameHostKey : {true, false}) {
    RunScript([&](Harness& h) {
      h.Start();
      h.Begin();
      ServerLists l;
      l.follows = true;
      // The guess counts as right if the first kex and first host key names of both sides agree.
      // Our list starts with ssh-ed25519, so the swapped order makes it wrong, although
      // ssh-ed25519 is still negotiated.
      l.hostKey = sameHostKey ? "ssh-ed25519,rsa-sha2-256" : "rsa-sha2-256,ssh-ed25519";
      h.Put(h.packet, 0, 20, KexInitPayload(l));
      // The scripted handler gives its result after one packet, so a guess that reaches it moves
      // the state on to kNewKeysSent.
      h.Put(h.packet, 1, 30, "guess");
      h.Settle();
      // A right guess is the handler's first packet; a wrong one is dropped
      // and the handler still waits for its packet.
      EXPECT_EQ(h.m_transport->m_state,
                sameHostKey ? StrellSshTransport::kNewKeysSent : StrellSshTransport::kKexRunning);
      EXPECT_EQ(h.Error(), "");
    });
  }
}

// A named script and the error it must end in, empty for none. steps is a std::function, since
// some rows capture a helper from their test.
struct ScriptCase {
  const char* name;
  std::function<void(Harness&)> steps;
  std::string expect;
};

// Each case's steps after the start of a connection, then the steps of
// then, and the transport's error (or none) at the end.
void RunCases(const std::vector<ScriptCase>& cases, const std::function<void(Harness&)>& then = nullptr) {
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunScript([&](Harness& h) {
      h.Start();
      h.Begin();
      // Steps start once Begin has run, so our side of the first exchange is under way and numbers
      // begin at 0 with the server's first packet.
      c.steps(h);
      h.Settle();
      // then also runs after a failed row, so the packets it adds must not change the error
      // already reported.
      if (then) then(h);
      EXPECT_EQ(h.Error(), c.expect);
    });
  }
}

TEST(StrellSshTransport, PrefixTruncationAndStrictKexTable) {
  // Server lists without the strict marker, so the exchange runs without strict kex while the
  // server still offers "ext-info-s".
  auto strictLess = [] {
    ServerLists l;
    l.kex = "curve25519-sha256,ext-info-s";
    return l;
  };
  // Without strict kex a row is refused when two things meet: a stray packet such as IGNORE before
  // the server's NEWKEYS, and an ETM MAC or chacha20-poly1305 in at least one direction. With
  // plain HMAC the same packet passes. With strict kex the stray packet alone ends the connection,
  // even with the default algorithms.
  const std::vector<ScriptCase> cases = {
      {"IGNORE before KEXINIT, ETM",
       [&](Harness& h) {
         ServerLists l = strictLess();
         l.macC2S = l.macS2C = "hmac-sha2-256-etm@openssh.com";
         h.Put(h.packet, 0, 2, Str(""));
         h.Put(h.packet, 1, 20, KexInitPayload(l));
       },
       "7/2 Remote peer sent SshMsg.KexInit as non-first packet, but the key exchange negotiated an "
       "Encrypt-then-MAC data integrity algorithm which is vulnerable to CVE-2023-48795 (Terrapin) when not using "
       "strict key exchange"},
      {"IGNORE after KEXINIT, ETM",
       [&](Harness& h) {
         ServerLists l = strictLess();
         // Client-to-server alone has the ETM MAC, and that is enough; the check doesn't need it
         // both ways.
         l.macC2S = "hmac-sha2-256-etm@openssh.com";
         h.Put(h.packet, 0, 20, KexInitPayload(l));
         h.Put(h.packet, 1, 2, Str(""));
       },
       "7/2 Remote peer sent SshMsg.Ignore during first key exchange, but the key exchange negotiated an "
       "Encrypt-then-MAC data integrity algorithm which is vulnerable to CVE-2023-48795 (Terrapin) when not using "
       "strict key exchange"},
      {"IGNORE before KEXINIT, chacha20",
       [&](Harness& h) {
         ServerLists l = strictLess();
         l.cipherS2C = "chacha20-poly1305@openssh.com";
         h.Put(h.packet, 0, 2, Str(""));
         h.Put(h.packet, 1, 20, KexInitPayload(l));
       },
       "7/2 Remote peer sent SshMsg.KexInit as non-first packet, but the key exchange negotiated the "
       "chacha20-poly1305 encryption algorithm which is vulnerable to CVE-2023-48795 (Terrapin) when not using "
       "strict key exchange"},
      {"IGNORE before KEXINIT, plain HMAC goes on",
       [&](Harness& h) {
         h.Put(h.packet, 0, 2, Str(""));
         h.Put(h.packet, 1, 20, KexInitPayload(strictLess()));
       },
       ""},
      {"strict, KEXINIT not first",
       [&](Harness& h) {
         // IGNORE takes number 0, which leaves the KEXINIT as the second packet. The marker that
         // turns strict kex on is in that KEXINIT, so the check has to look back at what came
         // before.
         h.Put(h.packet, 0, 2, Str(""));
         h.Put(h.packet, 1, 20, KexInitPayload(ServerLists()));
       },
       "7/2 StrellSshTransport: Received SshMsg.KexInit enables strict key exchange, but is not the first received "
       "packet"},
      {"strict, IGNORE during the exchange",
       [&](Harness& h) {
         h.Put(h.packet, 0, 20, KexInitPayload(ServerLists()));
         h.Put(h.packet, 1, 2, Str(""));
       },
       "7/2 Strict key exchange is enabled, but remote peer sent SshMsg.Ignore during first key exchange"},
      {"strict kex required, server without it",
       [&](Harness& h) {
         // Put in after Begin but ahead of the server's KEXINIT, which is where the peer's marker
         // is looked for.
         RefPtr<QtSshOptions> o(new QtSshOptions);
         o->m_requireStrictKex = true;
         h.Put(h.options, o);
         h.Put(h.packet, 0, 20, KexInitPayload(strictLess()));
       },
       "7/2 StrellSshTransport: strict key exchange is required but not supported by peer"},
  };
  // Each case then runs to the end of the exchange.
  RunCases(cases, [](Harness& h) {
    // Numbers 5 and 6 lie above those used by the rows. The row expecting no error shows here that
    // the exchange can finish, and settling in between lets the handler's result come before the
    // server's NEWKEYS.
    h.Put(h.packet, 5, 31);
    h.Settle();
    h.Put(h.packet, 6, 21);
    h.Settle();
  });
}

// In the expected text the number after the slash is the SSH disconnect reason, 2 for a protocol
// error and 10 for a lost connection. A DISCONNECT from the server passes its own reason on, 11 in
// the row below, with control characters turned to "?".
TEST(StrellSshTransport, ProtocolStateTable) {
  const std::vector<ScriptCase> cases = {
      {"KEXINIT while the handler runs",
       [](Harness& h) {
         h.Put(h.packet, 0, 20, KexInitPayload(ServerLists()));
         h.Put(h.packet, 1, 20, KexInitPayload(ServerLists()));
       },
       "7/2 StrellSshTransport: SshMsg.KexInit received when key exchange already in progress"},
      {"NEWKEYS before KEXINIT", [](Harness& h) { h.Put(h.packet, 0, 21); },
       "7/2 StrellSshTransport: SshMsg.NewKeys received when key exchange not in progress"},
      {"NEWKEYS when idle",
       [](Harness& h) {
         FirstKex(h);
         h.Put(h.packet, 3, 21);
       },
       "7/2 StrellSshTransport: SshMsg.NewKeys received when key exchange not in progress"},
      {"kex packet when idle",
       [](Harness& h) {
         FirstKex(h);
         h.Put(h.packet, 3, 31);
       },
       "7/2 StrellSshTransport: key exchange method packet received when key exchange not in progress"},
      {"unknown transport types are dropped",
       [](Harness& h) {
         FirstKex(h);
         // 19, 22 and 29 sit next to KEXINIT (20), NEWKEYS (21) and the method range that starts
         // at 30, so a range test that is off by one would show.
         for (uint8_t t : {8, 19, 22, 29}) h.Put(h.packet, 3, t);
       },
       ""},
      {"handler reports one packet fewer",
       [](Harness& h) {
         // The handler takes two packets but its result claims one, hence "Received 2, expected
         // 1".
         h.kex.packetsBeforeResult = 2;
         h.kex.reportDelta = -1;
         h.Put(h.packet, 0, 20, KexInitPayload(ServerLists()));
         h.Put(h.packet, 1, 31);
         h.Put(h.packet, 2, 31);
       },
       "7/2 StrellSshTransport: unexpected, superfluous key exchange packets were received. Received 2, expected 1"},
      {"handler reports one packet more",
       [](Harness& h) {
         // Here one packet arrives and the result claims two. That can't be the server's doing, so
         // the reason is 0 and not a protocol error.
         h.kex.reportDelta = 1;
         h.Put(h.packet, 0, 20, KexInitPayload(ServerLists()));
         h.Put(h.packet, 1, 31);
       },
       "1/0 StrellSshTransport: more key exchange packets were processed than received"},
      {"EOF after queued packets",
       [](Harness& h) {
         h.Put(h.packet, 0, 20, KexInitPayload(ServerLists()));
         h.Put(h.eof, RefPtr<QtEof>(new QtEof));
       },
       "7/10 StrellSshTransport: received EOF"},
      {"DISCONNECT with a reason", [](Harness& h) { h.Put(h.packet, 0, 1, U32(11) + Str("bye\x01now") + Str("")); },
       "13/11 bye?now"},
      {"DISCONNECT without payload", [](Harness& h) { h.Put(h.packet, 0, 1); }, "13/0 "},
      {"SERVICE_REQUEST from the server",
       [](Harness& h) {
         FirstKex(h);
         h.Put(h.packet, 3, 5, Str("ssh-userauth"));
       },
       "7/2 StrellSshTransport: SshMsg.ServiceRequest received and we are not in a server role"},
      {"short KEXINIT", [](Harness& h) { h.Put(h.packet, 0, 20, std::string(16, 'c') + Str("curve25519-sha256")); },
       "7/2 StrellSshTransport: premature end of received SshMsg.KexInit at host key algorithms"},
      {"KEXINIT list over its limit",
       [](Harness& h) {
         ServerLists l;
         // The payload is whole, but a list of 1501 characters is over the limit, and an overlong
         // field is reported in the same words as a short one.
         l.comprC2S = std::string(1501, 'z');
         h.Put(h.packet, 0, 20, KexInitPayload(l));
       },
       "7/2 StrellSshTransport: premature end of received SshMsg.KexInit at compression algorithms client-to-server"},
  };
  RunCases(cases);
}

TEST(StrellSshTransport, UnimplementedAndDebugPassUnsanitised) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    h.Put(h.packet, 0, 3, U32(77));
    // Without a payload there is no sequence number, and 0xFFFFFFFF takes its place; the language
    // tag missing from the DEBUG below likewise becomes empty instead of an error.
    h.Put(h.packet, 1, 3);
    h.Put(h.packet, 2, 4, std::string(1, '\0') + Str("line\nbreak"));
    h.Settle();
    std::vector<RefPtr<QtSshUnimplemented>> u = h.All(h.unimpl);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0]->m_seqNr, 77u);
    EXPECT_EQ(u[1]->m_seqNr, 0xFFFFFFFFu);
    std::vector<RefPtr<QtSshDebug>> d = h.All(h.debug);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_FALSE(d[0]->m_alwaysDisplay);
    // The newline is kept, unlike control characters in a DISCONNECT text, so whoever displays the
    // message has to clean it first.
    EXPECT_EQ(Narrow(d[0]->m_messageUnsanitized), "line\nbreak");
    EXPECT_EQ(Narrow(d[0]->m_langTagUnsanitized), "");
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshTransport, ReExchangesLocalAndRemote) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    FirstKex(h);
    h.All(h.kexStart);
    EXPECT_EQ(h.All(h.sessionId).size(), 1u);
    h.SentTypes();
    EXPECT_EQ(h.m_transport->m_state, StrellSshTransport::kIdle);
    // A trigger before authentication waits for it.
    h.Put(h.trigger, RefPtr<QtSshKexTrigger>(new QtSshKexTrigger));
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "");
    h.Put(h.packet, 3, 6, Str("ssh-userauth"));
    h.Put(h.packet, 4, 52);
    h.Settle();
    EXPECT_EQ(KexStarts(h), "2/1");
    EXPECT_EQ(Join(h.SentTypes()), "20");
    std::vector<std::string> lists = KexInitLists(h.LastSent(20));
    ASSERT_FALSE(lists.empty());
    // A re-exchange offers the strict marker again but no longer "ext-info-c".
    EXPECT_EQ(lists[0], "curve25519-sha256,kex-strict-c-v00@openssh.com");

    // The server's KEXINIT completes it; no new EXT_INFO, no new session id.
    ServerLists l;
    l.kex = "curve25519-sha256,ext-info-s";  // strict kex is never tested again
    h.Put(h.packet, 5, 20, KexInitPayload(l));
    h.Put(h.packet, 6, 31);
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "21");
    EXPECT_TRUE(h.All(h.sessionId).empty());
    h.kex.h = std::string(32, '\x22');
    h.Put(h.packet, 7, 21);
    h.Settle();
    ASSERT_EQ(h.kex.infos.size(), 2u);
    EXPECT_EQ(h.kex.infos[1]->m_kexNr, 2u);
    EXPECT_TRUE(h.m_transport->m_kexStrict);
    EXPECT_EQ(h.m_transport->m_state, StrellSshTransport::kIdle);

    // The server starts the third.
    h.Put(h.packet, 8, 20, KexInitPayload(l));
    h.Settle();
    EXPECT_EQ(KexStarts(h), "3/2");
    EXPECT_EQ(Join(h.SentTypes()), "20");
    EXPECT_EQ(h.m_transport->m_state, StrellSshTransport::kKexRunning);
    // A trigger during the server's exchange is absorbed by it.
    h.Put(h.trigger, RefPtr<QtSshKexTrigger>(new QtSshKexTrigger));
    h.Put(h.packet, 9, 31);
    h.Put(h.packet, 10, 21);
    h.Settle();
    // Just NEWKEYS, and no new start: had the trigger been kept, a 20 would follow once the
    // exchange ended.
    EXPECT_EQ(Join(h.SentTypes()), "21");
    EXPECT_EQ(KexStarts(h), "");
    EXPECT_EQ(h.Error(), "");
  });
}

TEST(StrellSshTransport, ServiceAcceptHandsTheHigherLayersOver) {
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    FirstKex(h);
    // Dropped: before SERVICE_ACCEPT, in an earlier step.
    h.Put(h.uaPacket, 3, 53);
    // Settling here gets the packet taken and dropped before SERVICE_ACCEPT; without it the 53
    // would count as queued in the same step and be delivered.
    h.Settle();
    // Queued in the same step as SERVICE_ACCEPT: delivered.
    h.Put(h.uaPacket, 5, 51);
    h.Put(h.packet, 4, 6, Str("ssh-userauth"));
    h.Settle();
    std::vector<RefPtr<QtSshServiceAccept>> a = h.All(h.accept);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(Narrow(a[0]->m_serviceName), "ssh-userauth");
    // Afterwards the decoder's packets bypass the transport.
    h.Put(h.uaPacket, 6, 60);
    h.Put(h.connPacket, 7, 94);
    h.Settle();
    std::vector<RefPtr<QtSshInPacket>> ua = h.All(h.uaOut);
    ASSERT_EQ(ua.size(), 2u);
    EXPECT_EQ(static_cast<int>(ua[0]->m_type), 51);
    EXPECT_EQ(static_cast<int>(ua[1]->m_type), 60);
    EXPECT_EQ(h.All(h.connOut).size(), 1u);
    h.Put(h.packet, 8, 6, Str("ssh-userauth"));
    h.Settle();
    EXPECT_EQ(h.Error(), "7/2 StrellSshTransport: SshMsg.ServiceAccept already received");
  });
  RunScript([](Harness& h) {
    h.Start();
    h.Begin();
    FirstKex(h);
    h.Put(h.packet, 3, 6, Str("ssh-connection"));
    h.Settle();
    EXPECT_EQ(h.Error(),
              "7/2 StrellSshTransport: unrecognized service name in SshMsg.ServiceAccept, expecting 'ssh-userauth'");
  });
}

TEST(StrellSshTransport, HostKeyListReorderedByTheSession) {
  RunScript([](Harness& h) {
    TransportSetup s;
    // Links the port on which the session is asked for an order; the other tests go without it and
    // send the KEXINIT at once.
    s.linkReorder = true;
    s.hostKeyAlgs = "rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256";
    h.Start(s);
    h.Begin();
    std::vector<RefPtr<QtSshReorderAlgs>> r = h.All(h.reorder);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Narrow(r[0]->m_existingAlgs), "rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256");
    // Nothing goes out before the answer.
    EXPECT_EQ(Join(h.SentTypes()), "");
    StrellComponent::AutoOutPort<QtStr> answer(&h);
    // The request carries the port for its reply, so the answer goes to m_outNewAlgs and not to a
    // port known beforehand.
    h.Ctl().LinkOutPort(&answer, r[0]->m_outNewAlgs.Get());
    h.Put(answer, RefPtr<QtStr>(new QtStr(Wide("ssh-ed25519,ssh-dss,rsa-sha2-256").AsSeq())));
    h.Settle();
    EXPECT_EQ(Join(h.SentTypes()), "20");
    // The answer sets the order: ssh-ed25519, then rsa-sha2-256. ssh-dss is ignored because our
    // list didn't have it, and ecdsa-sha2-nistp256, which the answer left out, is appended, so a
    // reply can neither add nor remove names.
    EXPECT_EQ(KexInitLists(h.LastSent(20))[1], "ssh-ed25519,rsa-sha2-256,ecdsa-sha2-nistp256");
  });
}

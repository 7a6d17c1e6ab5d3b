// The packet encoder under a rig: the local version line's checks, padding,
// when EXT_INFO and higher-layer packets may go, dropped no-reply global
// requests, sequence numbers, the send-based keep-alive and the end after
// DISCONNECT. What it sends under keys is read back with the decryptor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ThreadObject.h"
#include "base/WException.h"
#include "ssh/transport/SshPacketDecryptor.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "fuzz/SshCodecSupport.h"
#include "tests/base/ReleaseWatch.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace sshtest;

namespace {

TEST(StrellSshPacketEncoder, PaddingAndPacketLength) {
  struct Case {
    uint64_t t;  // payload bytes
    uint32_t block;
    bool separate;
    uint64_t n;  // packet length
  } cases[] = {
      {1, 1, false, 84},    {1, 8, false, 84},     {1, 16, false, 92}, {1, 16, true, 96},
      {200, 16, false, 220}, {72, 8, false, 84},   {79, 8, false, 92}, {255 - 9, 16, true, 256},
  };
  for (const Case& c : cases) {
    SshPacket::CipherParams p;
    p.blockSize = c.block;
    p.lengthSeparate = c.separate;
    const uint64_t n = SshPacket::SendPacketLength(c.t, p);
    EXPECT_EQ(n, c.n) << c.t << " " << c.block << " " << c.separate;
    EXPECT_GE(n - c.t - 1, 9u);
    EXPECT_EQ((n + p.AlignOffset()) % (c.block > 8 ? c.block : 8), 0u);
  }
}

// The encryptor hands the module the header, the data where it lies and the
// padding as parts; a module without that entry point gets the joined
// packet. Either way the packets decrypt to the messages, for every kind of
// protection and with zlib.
TEST(StrellSshPacketEncoder, PacketsFromPartsAndJoinedAlike) {
  struct Case {
    const char16_t* cipher;
    const char16_t* mac;
    const char16_t* compression;
  } cases[] = {
      {u"chacha20-poly1305@openssh.com", u"", u"none"},
      {u"aes128-gcm@openssh.com", u"", u"none"},
      {u"aes256-ctr", u"hmac-sha2-256-etm@openssh.com", u"none"},
      {u"aes128-cbc", u"hmac-sha1", u"none"},
      {u"3des-ctr", u"hmac-sha2-512", u"zlib"},
  };
  Xe& xe = Xe::InstanceRef();
  const XeSymMsgEncryptParts_t parts = xe.XeSymMsgEncryptParts;
  ASSERT_NE(parts, nullptr);
  for (bool joined : {false, true}) {
    for (const Case& c : cases) {
      std::string name(joined ? "joined " : "parts ");
      for (const char16_t* p = c.cipher; *p; ++p) name += char(*p);
      SCOPED_TRACE(name);
      RefPtr<QtSshKeyMaterial> keys = Keys(c.cipher, c.mac, false, c.compression);
      SshPacketEncryptor enc;
      SshPacketDecryptor dec;
      KeyLike(enc, *keys.Get());
      dec.ApplyKeyMaterial(keys->m_cipherAlg->AsSeq(), keys->m_iv->GetData(), keys->m_cipherKey->GetData(),
                           keys->m_macAlg->AsSeq(), keys->m_macKey->GetData(), keys->m_comprAlg->AsSeq());
      uint32_t seq = 5;
      for (size_t size : {0u, 1u, 955u, 959u, 32768u}) {
        std::string data(size, 'x');
        for (size_t i = 0; i < size; ++i) data[i] = char(i * 7 + size);
        if (joined) xe.XeSymMsgEncryptParts = nullptr;
        std::string wire = Build(enc, seq, 94, data);
        xe.XeSymMsgEncryptParts = parts;
        ASSERT_EQ(dec.PeekLen(nullptr, seq, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(wire.data()),
                                                                   dec.Params().peekSize)) + 4 + dec.Params().macSize,
                  wire.size());
        RefPtr<QtBytes> plain(new QtBytes);
        ASSERT_TRUE(dec.Decrypt(nullptr, seq,
                                SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(wire.data()), wire.size()),
                                *plain.Get()));
        const SeqPtr<unsigned char> b = plain->GetData();
        const uint64_t payload = SshPacket::Word32At(b.data()) - b[4] - 1;
        uint8_t type = 0;
        RefPtr<QtBytes> got;
        ASSERT_TRUE(dec.Decompress(plain, 5, payload, type, got));
        EXPECT_EQ(type, 94);
        EXPECT_EQ(Text(*got.Get()), data) << size;
        ++seq;
      }
    }
  }
}

struct Sent {
  std::vector<std::string> events;  // "bytes <n>", "status 0|1", "outstanding <seq>", "eof", "error ..."
  std::vector<std::string> bytes;   // each QtBytes sent
  std::vector<const void*> blocks;  // the memory each QtBytes sent was in
};

// Runs the encoder: the version line, then the script feeds packets and
// reads outputs until the encoder ends or the script stops.
using EncoderScript = std::function<void(SshRig&, StrellSshPacketEncoder&, Sent&)>;

Sent RunEncoder(const std::string& version, const EncoderScript& script, RefPtr<QtSshOptions> options = Options()) {
  Sent sent;
  auto* e = new StrellSshPacketEncoder(1);
  RunRig(e, [&](SshRig& r) {
    r.Feed(e->m_inObfuscation, new QtSshObfuscation);
    if (options) r.Feed(e->m_inOptions, options);
    r.Feed(e->m_inLocalVersion, Str(version));
    script(r, *e, sent);
  });
  return sent;
}

// Reads outputs into the record until the encoder has put count of them
// (not counting byte counts), or it ended.
void Read(SshRig& r, StrellSshPacketEncoder& e, Sent& s, int count) {
  for (int i = 0; i < count; ++i) {
    Out o = r.NextExcept({&e.m_outBytesCount});
    if (auto* b = o.As<QtBytes>()) {
      s.bytes.push_back(TextOf(b));
      s.blocks.push_back(b->GetData().data());
      s.events.push_back("bytes " + std::to_string(b->GetData().size()));
    } else if (auto* st = o.As<QtSshPacketEncoderStatus>()) {
      s.events.push_back(std::string("status ") + (st->m_higherLayersActive ? "1" : "0"));
    } else if (auto* q = o.As<QtSshOutstandingRequest>()) {
      s.events.push_back("outstanding " + std::to_string(q->m_sequenceNr));
    } else if (o.As<QtSshKexTrigger>()) {
      s.events.push_back("kex-trigger");
    } else if (o.As<QtEof>()) {
      s.events.push_back("eof");
    } else if (o.As<QtError>()) {
      s.events.push_back("error " + ErrorText(o));
      return;
    }
  }
}

RefPtr<QtSshOutPacket> Packet(uint8_t type, const std::string& data = std::string()) {
  return RefPtr<QtSshOutPacket>(new QtSshOutPacket(static_cast<SshMsg>(type), Bytes(data).Get()));
}

TEST(StrellSshPacketEncoder, VersionLineChecks) {
  const std::string format = "error StrellSshPacketEncoder: invalid version string format";
  struct Case {
    std::string version;
    std::string event;
  } cases[] = {
      {"SSH-2.0-" + std::string(245, 'v'), "bytes 255"},
      {"SSH-2.0-" + std::string(246, 'v'), "error StrellSshPacketEncoder: maximum length of outgoing version string is 253 characters"},
      {"SSH-", "bytes 6"},
      {"SSH", format},
      {"ssh-2.0-x", format},
      {std::string(300, 'x'), format},
      {"SSH-2.0-a\rb", "error StrellSshPacketEncoder: CR and LF not allowed in outgoing version string"},
      {"SSH-2.0-a\nb", "error StrellSshPacketEncoder: CR and LF not allowed in outgoing version string"},
  };
  for (const Case& c : cases) {
    Sent s = RunEncoder(c.version, [](SshRig& r, StrellSshPacketEncoder& e, Sent& s) {
      Read(r, e, s, 1);
      if (s.events[0].rfind("bytes", 0) == 0) r.Feed(e.m_inTransportPackets, Packet(1, std::string(12, '\0')));
      Read(r, e, s, 2);
    });
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events[0], c.event) << c.version.substr(0, 20);
    if (c.event.rfind("bytes", 0) == 0) {
      EXPECT_EQ(s.bytes[0], c.version + "\r\n");
      EXPECT_EQ(s.events.back(), "eof");
    }
  }
}

// One message number per packet, as the encoder's order of taking and the
// decryptor (under the keys where they apply) read them back.
TEST(StrellSshPacketEncoder, OrderAroundKeyExchanges) {
  RefPtr<QtSshKeyMaterial> keys = Keys(u"aes128-ctr", u"hmac-sha2-256-etm@openssh.com", true);
  std::vector<std::string> types;
  Sent s = RunEncoder("SSH-2.0-test", [&](SshRig& r, StrellSshPacketEncoder& e, Sent& s) {
    Read(r, e, s, 1);  // the version line
    // Higher-layer packets wait until NEWKEYS has gone out.
    r.Feed(e.m_inHigherLayerPackets, Packet(94, "early"));
    r.Feed(e.m_inTransportPackets, Packet(20, "kexinit"));
    Read(r, e, s, 2);  // KEXINIT, status 0
    r.Feed(e.m_inKeyMaterial, keys);
    r.Feed(e.m_inTransportPackets, Packet(21));
    r.Feed(e.m_inTransportPackets, Packet(7, "ext"));
    Read(r, e, s, 4);  // NEWKEYS, status 1, EXT_INFO (transport first), the early packet
    r.Feed(e.m_inTransportPackets, Packet(20, "rekex"));
    Read(r, e, s, 2);  // KEXINIT, status 0
    r.Feed(e.m_inHigherLayerPackets, Packet(94, "held"));
    r.Feed(e.m_inTransportPackets, Packet(80, std::string("\0\0\0\x01x\x01", 6)));
    Read(r, e, s, 1);  // a global request from the transport port is refused
  });
  EXPECT_EQ(s.events.back(), "error StrellSshPacketEncoder: higher-layer packets must arrive at higher-layer in-port");
  s.events.pop_back();
  Sent t = RunEncoder("SSH-2.0-test", [&](SshRig& r, StrellSshPacketEncoder& e, Sent& s) {
    Read(r, e, s, 1);
    r.Feed(e.m_inHigherLayerPackets, Packet(94, "early"));
    r.Feed(e.m_inTransportPackets, Packet(20, "kexinit"));
    Read(r, e, s, 2);
    r.Feed(e.m_inKeyMaterial, keys);
    r.Feed(e.m_inTransportPackets, Packet(21));
    r.Feed(e.m_inTransportPackets, Packet(7, "ext"));
    Read(r, e, s, 4);
    r.Feed(e.m_inTransportPackets, Packet(20, "rekex"));
    Read(r, e, s, 2);
    r.Feed(e.m_inHigherLayerPackets, Packet(94, "held"));
    r.Feed(e.m_inTransportPackets, Packet(4, "dbg"));
    Read(r, e, s, 1);  // transport packets still go during the exchange
    r.Feed(e.m_inKeyMaterial, keys);
    r.Feed(e.m_inTransportPackets, Packet(21));
    Read(r, e, s, 3);  // NEWKEYS, status 1, the held packet
    r.Feed(e.m_inTransportPackets, Packet(7, "late"));
    Read(r, e, s, 1);
  });
  s = t;
  // Under the keys (Encrypt-then-MAC, 16-byte blocks) a small packet takes
  // 4 + 96 + 32 bytes.
  EXPECT_EQ(s.events, (std::vector<std::string>{"bytes 14", "bytes 88", "status 0", "bytes 88", "status 1",
                                                "bytes 132", "bytes 132", "bytes 132", "status 0", "bytes 132",
                                                "bytes 132", "status 1", "bytes 132",
                                                "error StrellSshPacketEncoder: SshMsg.ExtInfo cannot be sent at this time"}));
  // Read back: plain before the first NEWKEYS, then under the keys with
  // the sequence numbers restarting at each strict NEWKEYS.
  SshPacketDecryptor dec;
  uint32_t seq = 0;
  for (size_t i = 1; i < s.bytes.size(); ++i) {
    const std::string& b = s.bytes[i];
    RefPtr<QtBytes> plain(new QtBytes);
    SeqPtr<unsigned char> v(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    ASSERT_TRUE(dec.Decrypt(nullptr, seq, v, *plain.Get())) << i;
    uint8_t type = 0;
    RefPtr<QtBytes> data;
    const uint32_t t = SshPacket::Word32At(plain->GetData().data());
    ASSERT_EQ(t + 4 + dec.Params().macSize, b.size());
    dec.Decompress(plain, 5, t - plain->GetData()[4] - 1, type, data);
    types.push_back(std::to_string(type) + ":" + TextOf(data.Get()) + "@" + std::to_string(seq));
    ++seq;
    if (type == 21) {
      dec.ApplyKeyMaterial(keys->m_cipherAlg->AsSeq(), keys->m_iv->GetData(), keys->m_cipherKey->GetData(),
                           keys->m_macAlg->AsSeq(), keys->m_macKey->GetData(), keys->m_comprAlg->AsSeq());
      seq = 0;
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"20:kexinit@0", "21:@1", "7:ext@0", "94:early@1", "20:rekex@2",
                                             "4:dbg@3", "21:@4", "94:held@0"}));
}

TEST(StrellSshPacketEncoder, NoReplyGlobalRequestsToPeersThatCannotTakeThem) {
  struct Case {
    const char* peer;
    SshGlobalRequests option;
    bool extInfoOk;
    bool sent;
  } cases[] = {
      {"SSH-2.0-dropbear_2022.83", SshGlobalRequests::AutoDetect, false, false},
      {"SSH-2.0-OpenSSH_9.6", SshGlobalRequests::AutoDetect, false, true},
      {nullptr, SshGlobalRequests::AutoDetect, false, false},
      {"SSH-2.0-dropbear_2022.83", SshGlobalRequests::Supported, false, true},
      {"SSH-2.0-OpenSSH_9.6", SshGlobalRequests::Unsupported, false, false},
      {"SSH-2.0-dropbear_2022.83", SshGlobalRequests::Unsupported, true, true},
  };
  for (const Case& c : cases) {
    RefPtr<QtSshOptions> o = Options();
    o->m_globalRequests = c.option;
    Sent s = RunEncoder(
        "SSH-2.0-test",
        [&](SshRig& r, StrellSshPacketEncoder& e, Sent& s) {
          if (c.peer) r.Feed(e.m_inPeerVersion, Str(c.peer));
          if (c.extInfoOk) {
            RefPtr<QtSshExtInfo> x(new QtSshExtInfo);
            x->m_globalRequestsOk = true;
            r.Feed(e.m_inExtInfo, x);
          }
          Read(r, e, s, 1);
          r.Feed(e.m_inKeyMaterial, Keys(u"aes128-ctr", u"hmac-sha2-256", false));
          r.Feed(e.m_inTransportPackets, Packet(21));
          Read(r, e, s, 2);
          r.Feed(e.m_inHigherLayerPackets, Packet(80, std::string("\0\0\0\x01x\x00", 6)));
          r.Feed(e.m_inHigherLayerPackets, Packet(80, std::string("\0\0\0\x01y\x01", 6)));
          Read(r, e, s, 2 + (c.sent ? 1 : 0));
          r.Feed(e.m_inTransportPackets, Packet(1, std::string(12, '\0')));
          Read(r, e, s, 2);
        },
        o);
    // A dropped request takes no sequence number.
    std::vector<std::string> want = {"bytes 14", "bytes 88", "status 1"};
    if (c.sent) want.push_back("bytes 128");
    want.insert(want.end(), {"bytes 128", std::string("outstanding ") + (c.sent ? "2" : "1"), "bytes 128", "eof"});
    EXPECT_EQ(s.events, want) << (c.peer ? c.peer : "no peer") << " " << unsigned(c.option);
  }
}

TEST(StrellSshPacketEncoder, HigherLayerPacketOnTheTransportPort) {
  Sent s = RunEncoder("SSH-2.0-test", [](SshRig& r, StrellSshPacketEncoder& e, Sent& s) {
    Read(r, e, s, 1);
    r.Feed(e.m_inTransportPackets, Packet(50, "u"));
    Read(r, e, s, 1);
  });
  EXPECT_EQ(s.events.back(), "error StrellSshPacketEncoder: higher-layer packets must arrive at higher-layer in-port");
}

TEST(StrellSshPacketEncoder, SendBasedKeepAlive) {
  RefPtr<QtSshOptions> o = Options();
  o->m_sendBasedKeepAliveTimeoutMs = 300;
  uint64_t gap = 0;
  Sent s = RunEncoder(
      "SSH-2.0-test",
      [&](SshRig& r, StrellSshPacketEncoder& e, Sent& s) {
        Read(r, e, s, 1);
        r.Feed(e.m_inKeyMaterial, Keys(u"aes128-ctr", u"hmac-sha2-256", false));
        r.Feed(e.m_inTransportPackets, Packet(21));
        Read(r, e, s, 2);
        const uint64_t start = GetTickCount64Compat();
        Read(r, e, s, 1);  // the IGNORE
        gap = GetTickCount64Compat() - start;
        r.Feed(e.m_inTransportPackets, Packet(1, std::string(12, '\0')));
        Read(r, e, s, 2);
      },
      o);
  EXPECT_EQ(s.events, (std::vector<std::string>{"bytes 14", "bytes 88", "status 1", "bytes 128", "bytes 128", "eof"}));
  EXPECT_GE(gap, 250u);
  EXPECT_LT(gap, 2000u);
  // The IGNORE carries an empty string.
  SshPacketDecryptor dec;
  RefPtr<QtSshKeyMaterial> k = Keys(u"aes128-ctr", u"hmac-sha2-256", false);
  dec.ApplyKeyMaterial(k->m_cipherAlg->AsSeq(), k->m_iv->GetData(), k->m_cipherKey->GetData(), k->m_macAlg->AsSeq(),
                       k->m_macKey->GetData(), k->m_comprAlg->AsSeq());
  RefPtr<QtBytes> plain(new QtBytes);
  const std::string& b = s.bytes[2];
  ASSERT_TRUE(dec.Decrypt(nullptr, 1, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size()),
                          *plain.Get()));
  EXPECT_EQ(TextOf(plain.Get()).substr(5, 5), std::string("\x02\0\0\0\0", 5));
}

// The memory of every packet sent is wiped when its last holder lets it
// go: the packets in clear and the encrypted ones alike.
TEST(StrellSshPacketEncoder, SentPacketsAreWipedWhenFreed) {
  ReleaseWatch watch;
  Sent s = RunEncoder("SSH-2.0-test", [&](SshRig& r, StrellSshPacketEncoder& e, Sent& s) {
    Read(r, e, s, 1);
    r.Feed(e.m_inTransportPackets, Packet(20, "kexinit"));
    Read(r, e, s, 2);
    r.Feed(e.m_inKeyMaterial, Keys(u"aes128-gcm@openssh.com", u"", false));
    r.Feed(e.m_inTransportPackets, Packet(21));
    r.Feed(e.m_inHigherLayerPackets, Packet(94, std::string(3000, 'd')));
    Read(r, e, s, 3);
  });
  EXPECT_EQ(s.events, (std::vector<std::string>{"bytes 14", "bytes 88", "status 0", "bytes 88", "status 1", "bytes 3044"}));
  ASSERT_EQ(s.blocks.size(), 4u);
  for (size_t i = 0; i < s.blocks.size(); ++i) EXPECT_EQ(watch.Of(s.blocks[i]), ReleaseWatch::Seen::Wiped) << s.events[i];
}

// In clear the length is the first four bytes; fewer fail the check under
// the condition the decoder's contract states.
TEST(StrellSshPacketEncoder, PeekLenInClearNeedsFourBytes) {
  SshPacketDecryptor dec;
  const unsigned char bytes[4] = {0, 0, 1, 2};
  EXPECT_EQ(dec.PeekLen(nullptr, 0, SeqPtr<unsigned char>(bytes, 4)), 258u);
  std::string report = "no exception";
  try {
    dec.PeekLen(nullptr, 0, SeqPtr<unsigned char>(bytes, 3));
  } catch (const StrEnsureFailed& e) {
    report = Narrow(e.GetDescription());
  }
  EXPECT_NE(report.find("in.n >= 4"), std::string::npos) << report;
  EXPECT_NE(report.find("SshPacketDecryptor::PeekLen"), std::string::npos) << report;
}

}  // namespace

// Our packet encoder and decoder against paramiko's Packetizer under fixed
// keys: the encoder's stream is read and checked by paramiko
// (tests/ssh/packetizer_peer.py), which echoes every message back under the
// same keys for the decoder to read. zlib streams with partial flushes are
// checked both ways against Python's zlib.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/SshPacketDecryptor.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "fuzz/SshCodecSupport.h"

using namespace sshtest;

namespace {

// The Python that has paramiko: Debian's (scripts/setup installs
// python3-paramiko), unless the environment names another.
std::string PeerPython() {
  // Read on each call, so the variable counts whenever a peer is started.
  const char* p = std::getenv("KRO_PARAMIKO_PYTHON");
  return p ? p : "/usr/bin/python3";
}

// Turns pairs of digits into bytes, so "5e61" gives 0x5e 0x61. An odd digit at the end is dropped,
// and an empty string gives an empty result.
std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

// A file that cannot be opened reads as empty, which the callers notice only by the missing
// messages.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The type is kept apart from the data, as the packet classes do, so data never starts with the
// type byte.
struct Message {
  uint8_t type;
  std::string data;
};

// Sizes from empty to 65000 bytes, with 15 and 16 on either side of an AES block, followed by
// three messages of the transport and connection protocols.
std::vector<Message> Messages() {
  std::vector<Message> m;
  for (size_t n : {0, 1, 7, 15, 16, 100, 1000, 4093, 32768, 65000}) {
    std::string d(n, '\0');
    // The bytes depend on the position and on the size, so a shifted or swapped message is
    // noticed: for n = 7 they start 7, 138, 13.
    for (size_t i = 0; i < n; ++i) d[i] = char((i * 131 + n) & 0xFF);
    m.push_back({94, d});
  }
  m.push_back({2, std::string(4, '\0')});
  // A global request: the length 4, "ping" and the want-reply byte make 4 + 4 + 1 = 9 bytes. The
  // size is given because of the leading zeros.
  m.push_back({80, std::string("\0\0\0\x04ping\x01", 9)});
  // DISCONNECT with code 11, the text "bye" and an empty language tag. It has to be last, because
  // nothing may follow a disconnect.
  m.push_back({1, Be32(11) + Be32(3) + "bye" + Be32(0)});
  return m;
}

// Everything the encoder sends for the messages after a plain NEWKEYS.
std::string EncodeAll(const RefPtr<QtSshKeyMaterial>& keys, const std::vector<Message>& msgs) {
  // Collects the output piece by piece and feeds the next message only when a piece has come out,
  // until the encoder reports its end.
  std::string stream;
  auto* e = new StrellSshPacketEncoder(1);
  RunRig(e, [&](SshRig& r) {
    RefPtr<QtSshOptions> o = Options();
    // Set because Messages() contains a global request (type 80).
    o->m_globalRequests = SshGlobalRequests::Supported;
    r.Feed(e->m_inObfuscation, new QtSshObfuscation);
    r.Feed(e->m_inOptions, o);
    r.Feed(e->m_inLocalVersion, Str("SSH-2.0-kro_codec_test"));
    r.Feed(e->m_inKeyMaterial, keys);
    // Queued after the key material, so the keys are at hand when the encoder switches to them
    // behind this packet.
    r.Feed(e->m_inTransportPackets, new QtSshOutPacket(SshMsg::NewKeys, Bytes("").Get()));
    // One message after each packet sent, from NEWKEYS on: the ports
    // never hold more than one.
    size_t next = 0, packets = 0;
    for (;;) {
      // Byte counts, status and outstanding requests also come out of the encoder but are no part
      // of the stream, so they are skipped.
      Out out = r.NextExcept({&e->m_outBytesCount, &e->m_outStatus, &e->m_outOutstandingRequest});
      if (auto* b = out.As<QtBytes>()) {
        stream += TextOf(b);
        // The version line is the first piece and NEWKEYS the second, so the first message goes in
        // at the count of two and is already encrypted.
        if (++packets >= 2 && next < msgs.size()) {
          const Message& m = msgs[next++];
          auto* p = new QtSshOutPacket(static_cast<SshMsg>(m.type), Bytes(m.data).Get());
          // Numbers from 50 up belong to the protocols above the transport: 94 and 80 take the
          // higher-layer port, 2 and 1 the transport's.
          r.Feed(m.type >= 50 ? e->m_inHigherLayerPackets : e->m_inTransportPackets, p);
        }
      } else if (out.As<QtEof>() || out.As<QtError>()) {
        // An error fails the test with its text but ends the loop as well, so the stream up to
        // there is still returned.
        EXPECT_TRUE(out.As<QtEof>()) << ErrorText(out);
        break;
      }
    }
  });
  return stream;
}

// What the decoder reads from the stream after its NEWKEYS.
std::vector<Message> DecodeAll(const RefPtr<QtSshKeyMaterial>& keys, const std::string& stream) {
  std::vector<Message> got;
  auto* d = new StrellSshPacketDecoder(1);
  RunRig(d, [&](SshRig& r) {
    r.Feed(d->m_inObfuscation, new QtSshObfuscation);
    r.Feed(d->m_inOptions, Options());
    // Handed over before any bytes, although it applies only to what follows the peer's NEWKEYS.
    r.Feed(d->m_inKeyMaterial, keys);
    // In pieces of odd sizes, as a socket would hand them on.
    for (size_t at = 0; at < stream.size(); at += 7777) r.Push(d->m_inBytes, Bytes(stream.substr(at, 7777)));
    // Marks the end of the input, so that the loop below comes to an end after the last packet.
    r.Feed(d->m_inEof, new QtEof);
    for (;;) {
      Out out = r.NextExcept({&d->m_outBytesCount, &d->m_outPeerVersion});
      if (auto* v = out.As<QtSshVersionVerify>()) {
        // The decoder asks whether the peer's version is acceptable. No session is there to
        // decide, so the test says yes.
        r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
      } else if (auto* p = out.As<QtSshInPacket>()) {
        // Type 21 is NEWKEYS, which the test did not put among its messages. Leaving it out makes
        // the result line up with Messages() index by index.
        if (static_cast<uint8_t>(p->m_type) != 21) got.push_back({static_cast<uint8_t>(p->m_type), TextOf(p->m_data.Get())});
      } else if (out.As<QtEof>() || out.As<QtError>()) {
        EXPECT_TRUE(out.As<QtEof>()) << ErrorText(out);
        break;
      }
    }
  });
  return got;
}

TEST(PacketizerInterop, BothWaysUnderFixedKeys) {
  struct Case {
    const char16_t* cipher;
    const char16_t* mac;
    const char16_t* compression;
  } cases[] = {
      {u"aes128-ctr", u"hmac-sha2-256", u"none"},
      {u"aes256-ctr", u"hmac-sha2-256-etm@openssh.com", u"none"},
      {u"aes192-ctr", u"hmac-sha1", u"none"},
      {u"aes128-cbc", u"hmac-sha2-512", u"none"},
      {u"aes256-cbc", u"hmac-sha1-etm@openssh.com", u"none"},
      {u"aes128-ctr", u"hmac-sha2-256", u"zlib"},
      {u"aes256-cbc", u"hmac-sha2-512-etm@openssh.com", u"zlib"},
  };
  // One list serves all cases, so a failure in one of them points to its cipher, MAC or
  // compression.
  const std::vector<Message> msgs = Messages();
  for (const Case& c : cases) {
    const std::string name = Narrow(SeqPtr<WCHAR>(c.cipher)) + " " + Narrow(SeqPtr<WCHAR>(c.mac)) + " " +
                             Narrow(SeqPtr<WCHAR>(c.compression));
    // Fill 7 gives IV bytes 7, cipher key 8 and MAC key 9, as the peer uses.
    RefPtr<QtSshKeyMaterial> keys = Keys(c.cipher, c.mac, false, c.compression, 7);
    // The same key material is used again for decoding, since the peer echoes under the keys it
    // reads with.
    const std::string ours = EncodeAll(keys, msgs);
    // The process id keeps test processes running side by side apart. The cases run one after
    // another and reuse the names.
    const std::string in = std::string(::testing::TempDir()) + "kro_packetizer_in." + std::to_string(getpid());
    const std::string out = std::string(::testing::TempDir()) + "kro_packetizer_out." + std::to_string(getpid());
    {
      // The inner block closes the file, and so writes out its buffer, before the peer starts
      // reading it.
      std::ofstream f(in, std::ios::binary);
      f << ours;
    }
    const std::string cmd = PeerPython() + " " KRO_SOURCE_DIR "/tests/ssh/packetizer_peer.py " +
                            Narrow(SeqPtr<WCHAR>(c.cipher)) + " " + Narrow(SeqPtr<WCHAR>(c.mac)) + " " +
                            Narrow(SeqPtr<WCHAR>(c.compression)) + " < " + in + " > " + out;
    // A nonzero exit status of the peer ends the test here, before its output is decoded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << name;
    const std::vector<Message> back = DecodeAll(keys, ReadFile(out));
    std::remove(in.c_str());
    std::remove(out.c_str());
    // Has to hold before the loop, which indexes both lists by the same number.
    ASSERT_EQ(back.size(), msgs.size()) << name;
    for (size_t i = 0; i < msgs.size(); ++i) {
      // Compared as unsigned so that a failure prints a number, not a character.
      EXPECT_EQ(unsigned(back[i].type), unsigned(msgs[i].type)) << name << " #" << i;
      EXPECT_EQ(back[i].data, msgs[i].data) << name << " #" << i;
    }
  }
}

TEST(PacketizerInterop, ZlibPartialFlushBothWays) {
  // The type byte 0x5e stands in a literal of its own: in "\x5eabcabcabc" the letters would be
  // read as more hex digits. The second message is a type byte without data.
  std::vector<std::string> messages = {std::string("\x5e") + std::string(3000, 'a'), "\x02", std::string("\x5e") + "abcabcabc",
                                       std::string("\x5e") + std::string(40000, 'z')};
  // zlib's partial flushes, inflated packet by packet.
  std::string args;
  for (const std::string& m : messages) args += " " + Hex(m);
  std::istringstream deflated(Capture(PeerPython() + " " KRO_SOURCE_DIR "/tests/ssh/packetizer_peer.py zlib-partial" + args));
  // One object for all messages: the packets form a single zlib stream, so each needs the history
  // of those before it and their order matters.
  SshPacketDecryptor dec;
  dec.SetDecompression(u"zlib");
  std::string line;
  for (const std::string& m : messages) {
    ASSERT_TRUE(std::getline(deflated, line));
    RefPtr<QtBytes> payload = Bytes(Unhex(line));
    uint8_t type = 0;
    RefPtr<QtBytes> data;
    ASSERT_TRUE(dec.Decompress(payload, 0, payload->GetData().size(), type, data));
    // Decompress splits off the type byte, so it is put back in front for the comparison with the
    // whole message.
    EXPECT_EQ(std::string(1, char(type)) + TextOf(data.Get()), m);
  }
  // Ours, inflated in turn on one zlib stream.
  SshPacketEncryptor enc;
  enc.SetCompression(u"zlib");
  args.clear();
  for (const std::string& m : messages) {
    QtBytes out;
    enc.BuildPacket(nullptr, 0, uint8_t(m[0]),
                    SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(m.data()) + 1, m.size() - 1), out);
    const std::string packet = TextOf(&out);
    const uint32_t n = SshPacket::Word32At(reinterpret_cast<const unsigned char*>(packet.data()));
    // Cuts the compressed payload out of the packet: four bytes of length n, one byte of padding
    // length, the payload, the padding. With n = 12 and padding 4 that is 12 - 4 - 1 = 7 bytes
    // from offset 5.
    args += " " + Hex(packet.substr(5, n - uint8_t(packet[4]) - 1));
  }
  // All payloads go to one run of the peer, because the later ones cannot be inflated without the
  // earlier ones.
  std::istringstream inflated(Capture(PeerPython() + " " KRO_SOURCE_DIR "/tests/ssh/packetizer_peer.py zlib-inflate" + args));
  for (const std::string& m : messages) {
    ASSERT_TRUE(std::getline(inflated, line));
    EXPECT_EQ(line, Hex(m));
  }
}

}  // namespace

// The packet decoder under a rig: version lines, packet lengths and padding,
// the initial key exchange's rules, new keys with and without strict key
// exchange, global-request replies, delayed compression, the inflation
// bound, the re-exchange budget, keep-alive and obfuscation.
#include <gtest/gtest.h>

#include <cryptopp/zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ThreadObject.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/SshObfuscator.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "fuzz/SshCodecSupport.h"
#include "tests/base/ReleaseWatch.h"

using namespace sshtest;

namespace {

std::string HexOf(const QtBytes* b) { return Hex(TextOf(b)); }

// What one run of the decoder is given, all at once.
struct Feed {
  std::string bytes;
  std::vector<RefPtr<QtSshKeyMaterial>> keys;
  RefPtr<QtSshOptions> options;
  std::vector<RefPtr<QtSshNewCompressState>> compress;
  std::vector<uint32_t> outstanding;
  RefPtr<QtSshObfuscation> obfuscation = RefPtr<QtSshObfuscation>(new QtSshObfuscation);
  RefPtr<QtSshObfsSeed> seed;
  bool eof = true;
  // The bytes after the first `whole` are handed on in pieces of this size
  // (0: all at once).
  size_t whole = 0, piece = 0;
  // Refuse the version line with this error text.
  std::string refuseVersion;
  // Given to the decoder when set.
  RefPtr<SshArrivalClock> clock;
};

// Everything the decoder puts out, one line each, until it ends:
// "version <line>", "T|U|C <seq> <type> <hex data>" by out-port,
// "kex-trigger", "compress <alg>", "eof", "error <class>/<code> <text>".
std::vector<std::string> Drive(const Feed& f) {
  std::vector<std::string> events;
  auto* d = new StrellSshPacketDecoder(1);
  d->m_arrivalClock = f.clock;
  RunRig(d, [&](SshRig& r) {
    r.Feed(d->m_inObfuscation, f.obfuscation);
    if (f.seed) r.Feed(d->m_inObfsSeed, f.seed);
    if (f.options) r.Feed(d->m_inOptions, f.options);
    for (uint32_t s : f.outstanding) r.Feed(d->m_inOutstandingRequest, new QtSshOutstandingRequest(s));
    for (const auto& k : f.keys) r.Feed(d->m_inKeyMaterial, k);
    for (const auto& c : f.compress) r.Feed(d->m_inNewCompressState, c);
    const size_t whole = f.piece ? std::min(f.whole, f.bytes.size()) : f.bytes.size();
    r.Feed(d->m_inBytes, Bytes(f.bytes.substr(0, whole)));
    // Pushed, not fed: the port would fill while the version line waits for
    // its answer.
    for (size_t at = whole; at < f.bytes.size(); at += f.piece) r.Push(d->m_inBytes, Bytes(f.bytes.substr(at, f.piece)));
    if (f.eof) r.Feed(d->m_inEof, new QtEof);
    for (;;) {
      Out o = r.NextExcept({&d->m_outBytesCount});
      if (auto* v = o.As<QtSshVersionVerify>()) {
        if (f.refuseVersion.empty()) {
          r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
        } else {
          RefPtr<QtError> e(new QtError);
          e->m_cls = ErrCls::Strell;
          e->m_desc = Str(f.refuseVersion);
          r.Reply(v->m_outVersionVerifyError, RefPtr<Quantum>(e.Get()));
        }
      } else if (auto* s = o.As<QtStr>()) {
        events.push_back("version " + Narrow(s->AsSeq()));
      } else if (auto* p = o.As<QtSshInPacket>()) {
        const char* where = r.Is(o, d->m_outTransportPackets) ? "T" : r.Is(o, d->m_outUserAuthPackets) ? "U" : "C";
        events.push_back(std::string(where) + " " + std::to_string(p->m_seqNr) + " " +
                         std::to_string(unsigned(p->m_type)) + " " + HexOf(p->m_data.Get()));
      } else if (o.As<QtSshKexTrigger>()) {
        events.push_back("kex-trigger");
      } else if (auto* c = o.As<QtSshNewCompressState>()) {
        events.push_back("compress " + (c->m_newCompressAlg ? Narrow(c->m_newCompressAlg->AsSeq()) : "-"));
      } else if (o.As<QtEof>()) {
        events.push_back("eof");
        break;
      } else if (auto* e = o.As<QtError>()) {
        events.push_back("error " + std::to_string(unsigned(e->m_cls)) + "/" + std::to_string(e->m_code) + " " +
                         ErrorText(o));
        break;
      } else {
        events.push_back("other");
      }
    }
  });
  return events;
}

const std::string kVersion = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
const std::string kTooLong = "error 1/5 StrellSshPacketDecoder: received version line exceeds maximum length 1000";

std::vector<std::string> V(const std::string& bytes, bool eof = true) {
  Feed f;
  f.bytes = bytes;
  f.eof = eof;
  return Drive(f);
}

TEST(StrellSshPacketDecoder, VersionLines) {
  std::string lines1024, lines1025;
  for (int i = 0; i < 1024; ++i) lines1024 += "banner\r\n";
  lines1025 = lines1024 + "x\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  } cases[] = {
      {"plain", kVersion, {"version SSH-2.0-OpenSSH_9.2p1 Debian-2", "eof"}},
      {"lines before it", "hello\r\n\nssh-2.0-lower\nSSH-2.0-x\n", {"version SSH-2.0-x", "eof"}},
      {"CR anywhere", "S\rSH-2.0-a\rb\r\n", {"version SSH-2.0-ab", "eof"}},
      {"the prefix alone", "SSH-\n", {"version SSH-", "eof"}},
      {"1000 bytes", "SSH-" + std::string(996, 'a') + "\n", {"version SSH-" + std::string(996, 'a'), "eof"}},
      {"1001 bytes", "SSH-" + std::string(997, 'a') + "\n", {kTooLong}},
      {"1001 bytes of a skipped line", std::string(1001, 'b') + "\nSSH-2.0-x\n", {kTooLong}},
      {"1024 lines before it", lines1024 + "SSH-2.0-x\n", {"version SSH-2.0-x", "eof"}},
      {"1025 lines before it", lines1025 + "SSH-2.0-x\n",
       {"error 7/2 StrellSshPacketDecoder: too many lines before the version line"}},
      {"not UTF-8: replacement characters", "SSH-2.0-\xff\n", {"version SSH-2.0-\xfd", "eof"}},
      {"never ends", "SSH-2.0-x", {"eof"}},
  };
  for (const Case& c : cases) EXPECT_EQ(V(c.bytes), c.events) << c.name;

  Feed refused;
  refused.bytes = kVersion;
  refused.refuseVersion = "version refused";
  EXPECT_EQ(Drive(refused), std::vector<std::string>{"error 1/0 version refused"});
}

// Packets before the first new keys, with and without strict key exchange.
TEST(StrellSshPacketDecoder, PacketsOfTheInitialKeyExchange) {
  const std::string kexinit = PlainPacket(20, "abc");
  const std::string kexinitOut = "T 0 20 616263";
  const std::string notPermitted = "error 7/2 StrellSshPacketDecoder: Received packet type ";
  const std::string during = " is not permitted or supported during initial key exchange";
  struct Case {
    const char* name;
    std::string bytes;
    bool strict;
    std::vector<std::string> events;
  } cases[] = {
      {"KEXINIT", kexinit, false, {kexinitOut, "eof"}},
      {"empty payload dropped, sequence advances", RawPacket(5, 4, "") + kexinit, false, {"T 1 20 616263", "eof"}},
      {"padding above length - 1", RawPacket(5, 5, "") , false,
       {"error 7/2 StrellSshPacketDecoder: received padding length exceeds packet size"}},
      {"length 0: a random length is read, then the lengths differ", Be32(0) + std::string(0x20000, '\0'), false,
       {"error 1/0 StrellSshPacketDecoder: decrypted packet length does not match previously peeked length"}},
      {"length above 128 KiB", Be32(0x20001) + std::string(0x20000, '\0'), false,
       {"error 1/0 StrellSshPacketDecoder: decrypted packet length does not match previously peeked length"}},
      {"largest length", RawPacket(0x20000, 255, std::string(0x20000 - 256, '\x14')), false,
       {"T 0 20 " + Hex(std::string(0x20000 - 257, '\x14')), "eof"}},
      {"KEXINIT second, not strict", RawPacket(5, 4, "") + kexinit, false, {"T 1 20 616263", "eof"}},
      {"KEXINIT second, strict", RawPacket(5, 4, "") + kexinit, true,
       {"error 7/2 StrellSshPacketDecoder: Received SshMsg.KexInit is not the first received packet"}},
      {"IGNORE, not strict", PlainPacket(2) + kexinit, false, {"T 0 2 ", "T 1 20 616263", "eof"}},
      {"IGNORE, strict", PlainPacket(2) + kexinit, true, {notPermitted + "SshMsg.Ignore" + during}},
      {"DEBUG", PlainPacket(4), false, {notPermitted + "SshMsg.Debug" + during}},
      {"SERVICE_ACCEPT", PlainPacket(6), false, {notPermitted + "SshMsg.ServiceAccept" + during}},
      {"a number without a name", PlainPacket(200), false, {notPermitted + "SshMsg.200" + during}},
      {"user authentication", PlainPacket(52), false, {notPermitted + "SshMsg.UserAuthSuccess" + during}},
      {"DISCONNECT and kex replies pass", PlainPacket(1) + PlainPacket(31, "x") + PlainPacket(41), true,
       {"T 0 1 ", "T 1 31 78", "T 2 41 ", "eof"}},
  };
  for (const Case& c : cases) {
    Feed f;
    f.bytes = kVersion + c.bytes;
    f.options = Options();
    f.options->m_requireStrictKex = c.strict;
    std::vector<std::string> want = {"version SSH-2.0-OpenSSH_9.2p1 Debian-2"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(Drive(f), want) << c.name;
  }
}

// Bytes of a long packet (data) that is not whole yet count as arrived;
// those of a short one, and whole packets, do not.
TEST(StrellSshPacketDecoder, LongPacketsArriveBeforeTheyAreWhole) {
  const std::string longPacket = PlainPacket(2, std::string(SshArrivalClock::kLongPacket, 'q'));
  const std::string shortPacket = PlainPacket(2, std::string(SshArrivalClock::kLongPacket - 100, 'q'));
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t partial;
  } cases[] = {
      {"part of a long packet", longPacket.substr(0, 5000), 5000},
      {"part of a short packet", shortPacket.substr(0, 5000), 0},
      {"a whole long packet", longPacket, 0},
      {"a whole long packet and part of the next", longPacket + longPacket.substr(0, 100), 100},
  };
  for (const Case& c : cases) {
    Feed f;
    f.bytes = kVersion + c.bytes;
    f.options = Options();
    f.clock = RefPtr<SshArrivalClock>(new SshArrivalClock);
    Drive(f);
    EXPECT_EQ(f.clock->Partial(), c.partial) << c.name;
  }
}

// The initial exchange with keys for what follows: KEXINIT, NEWKEYS, then
// packets under the keys, numbered as the server numbers them.
struct Keyed {
  Keyed(const char16_t* cipher, const char16_t* mac, bool strict, const char16_t* compression = u"none")
      : keys(Keys(cipher, mac, strict, compression)), seq(strict ? 0 : 2) {
    KeyLike(enc, *keys.Get());
    f.bytes = kVersion + PlainPacket(20, "k") + PlainPacket(21);
    f.keys.push_back(keys);
    f.options = Options();
  }
  void Add(uint8_t type, const std::string& data = std::string()) { f.bytes += Build(enc, seq++, type, data); }
  std::vector<std::string> Run() {
    std::vector<std::string> e = Drive(f);
    // The start is the same every time.
    const std::vector<std::string> start = {"version SSH-2.0-OpenSSH_9.2p1 Debian-2", "T 0 20 6b", "T 1 21 "};
    EXPECT_TRUE(e.size() >= 3 && std::vector<std::string>(e.begin(), e.begin() + 3) == start);
    return std::vector<std::string>(e.begin() + (e.size() >= 3 ? 3 : e.size()), e.end());
  }
  RefPtr<QtSshKeyMaterial> keys;
  SshPacketEncryptor enc;
  uint32_t seq;
  Feed f;
};

TEST(StrellSshPacketDecoder, NewKeysAndSequenceNumbers) {
  struct Case {
    const char16_t* cipher;
    const char16_t* mac;
    bool strict;
  } cases[] = {
      {u"aes128-ctr", u"hmac-sha2-256", true},
      {u"aes128-ctr", u"hmac-sha2-256", false},
      {u"aes256-ctr", u"hmac-sha2-256-etm@openssh.com", false},
      {u"aes128-cbc", u"hmac-sha1", true},
      {u"aes128-gcm@openssh.com", u"", true},
      {u"chacha20-poly1305@openssh.com", u"", false},
  };
  // All at once, and in pieces that split packets (as receives of 16 KiB
  // split 32 KiB packets) down to a few bytes.
  for (const Case& c : cases) {
    for (size_t piece : {size_t(0), size_t(16384), size_t(1000), size_t(7)}) {
      Keyed k(c.cipher, c.mac, c.strict);
      k.Add(6, "svc");
      k.Add(94, std::string(40000, 'z'));
      k.Add(94, "after");
      k.f.whole = k.f.bytes.size() - (40000 + 200);  // the keyed packets after the first
      k.f.piece = piece;
      const std::string first = std::to_string(c.strict ? 0 : 2);
      const std::string second = std::to_string(c.strict ? 1 : 3);
      const std::string third = std::to_string(c.strict ? 2 : 4);
      EXPECT_EQ(k.Run(), (std::vector<std::string>{"T " + first + " 6 737663",
                                                   "C " + second + " 94 " + Hex(std::string(40000, 'z')),
                                                   "C " + third + " 94 " + Hex("after"), "eof"}))
          << Narrow(SeqPtr<WCHAR>(c.cipher)) << " strict " << c.strict << " piece " << piece;
    }
  }
}

TEST(StrellSshPacketDecoder, DamagedPacketsUnderKeys) {
  const std::string macError = "error 7/5 StrellSshPacketDecoder: received packet integrity check failed";
  {
    Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
    k.Add(6, "svc");
    k.f.bytes[k.f.bytes.size() - 40] ^= 1;
    EXPECT_EQ(k.Run(), std::vector<std::string>{macError});
  }
  {
    // The length decrypts to garbage: a random valid length is read and the
    // MAC fails.
    Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
    k.f.bytes += std::string(0x20000 + 64, '\x55');
    EXPECT_EQ(k.Run(), std::vector<std::string>{macError});
  }
  {
    // With the length outside the encrypted part, a bad length ends at once.
    Keyed k(u"aes128-ctr", u"hmac-sha2-256-etm@openssh.com", true);
    k.f.bytes += Be32(13) + std::string(64, '\0');
    EXPECT_EQ(k.Run(), std::vector<std::string>{"error 1/0 StrellSshPacketDecoder: invalid packet length"});
  }
  {
    Keyed k(u"aes128-gcm@openssh.com", u"", true);
    k.Add(6, "svc");
    k.f.bytes.back() ^= 0x80;
    EXPECT_EQ(k.Run(), std::vector<std::string>{macError});
  }
}

// Decodes the blocks under keys after the plain packets of a key exchange,
// each block pushed on its own as the caller hands it over (the caller
// keeps a reference only where it holds one elsewhere); onPacket sees each
// packet of type 94. The text of the error that ended the stream, or ""
// when it ended.
std::string DecodeBlocks(const RefPtr<QtSshKeyMaterial>& keys, std::vector<RefPtr<QtBytes>> blocks,
                         const std::function<void(const QtSshInPacket&)>& onPacket) {
  std::string error;
  auto* d = new StrellSshPacketDecoder(1);
  RunRig(d, [&](SshRig& r) {
    r.Feed(d->m_inObfuscation, new QtSshObfuscation);
    r.Feed(d->m_inOptions, Options());
    r.Feed(d->m_inKeyMaterial, keys);
    r.Feed(d->m_inBytes, Bytes(kVersion + PlainPacket(20, "k") + PlainPacket(21)));
    for (RefPtr<QtBytes>& b : blocks) {
      r.Push(d->m_inBytes, b);
      b.Reset();
    }
    r.Feed(d->m_inEof, new QtEof);
    for (;;) {
      Out o = r.NextExcept({&d->m_outBytesCount});
      if (auto* v = o.As<QtSshVersionVerify>()) {
        r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
      } else if (auto* p = o.As<QtSshInPacket>(); p && static_cast<uint8_t>(p->m_type) == 94) {
        onPacket(*p);
      } else if (o.As<QtEof>()) {
        break;
      } else if (o.As<QtError>()) {
        error = ErrorText(o);
        break;
      }
    }
  });
  return error;
}

// Packets that arrive each in a block of their own. A block the decoder
// alone holds is decrypted where it lies (the packet's data is a view into
// it); a block someone else holds too is left as it came, ciphertext, and
// the packet is decrypted elsewhere. Both give the same packets, also for a
// MAC that fails.
TEST(StrellSshPacketDecoder, PacketsInBlocksOfTheirOwn) {
  struct Case {
    const char16_t* cipher;
    const char16_t* mac;
  } cases[] = {
      {u"aes128-gcm@openssh.com", u""},
      {u"chacha20-poly1305@openssh.com", u""},
      {u"aes256-ctr", u"hmac-sha2-256-etm@openssh.com"},
      {u"aes128-cbc", u"hmac-sha1"},
  };
  const std::string data(20000, 'q');
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      for (bool damaged : {false, true}) {
        SCOPED_TRACE(Narrow(SeqPtr<WCHAR>(c.cipher)) + (shared ? " shared" : " own") + (damaged ? " damaged" : ""));
        RefPtr<QtSshKeyMaterial> keys = Keys(c.cipher, c.mac, true);
        SshPacketEncryptor enc;
        KeyLike(enc, *keys.Get());
        std::vector<std::string> wire;
        for (uint32_t seq = 0; seq < 3; ++seq) wire.push_back(Build(enc, seq, 94, data + char('0' + seq)));
        if (damaged) wire[1][wire[1].size() - 1] ^= 0x20;
        std::vector<RefPtr<QtBytes>> kept;
        std::vector<std::pair<const unsigned char*, size_t>> blocks;
        std::vector<std::string> got;
        std::vector<bool> inBlock;
        std::vector<RefPtr<QtBytes>> pushed;
        for (const std::string& w : wire) {
          pushed.push_back(Bytes(w));
          blocks.emplace_back(pushed.back()->GetData().data(), pushed.back()->GetData().size());
          if (shared) kept.push_back(pushed.back());
        }
        const std::string error = DecodeBlocks(keys, std::move(pushed), [&](const QtSshInPacket& p) {
          const SeqPtr<unsigned char> v = p.m_data->GetData();
          const auto& b = blocks[got.size()];
          inBlock.push_back(v.data() >= b.first && v.data() + v.size() <= b.first + b.second);
          got.push_back(TextOf(p.m_data.Get()));
        });
        if (damaged) {
          EXPECT_EQ(error, "StrellSshPacketDecoder: received packet integrity check failed");
          ASSERT_EQ(got.size(), 1u);
        } else {
          EXPECT_EQ(error, "");
          ASSERT_EQ(got.size(), 3u);
        }
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i], data + char('0' + i)) << i;
          EXPECT_EQ(inBlock[i], !shared) << i;
        }
        // The other holder still sees what it handed on.
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(TextOf(kept[i].Get()), wire[i]) << i;
      }
    }
  }
}

// Every received block is wiped when the decoder lets it go: one that took
// its packet's plaintext where the ciphertext was, and one whose packets
// were decrypted elsewhere (it holds three: too large to decrypt in).
TEST(StrellSshPacketDecoder, ReceivedBlocksAreWipedWhenFreed) {
  RefPtr<QtSshKeyMaterial> keys = Keys(u"aes128-gcm@openssh.com", u"", true);
  SshPacketEncryptor enc;
  KeyLike(enc, *keys.Get());
  const std::string data(3000, 'q');
  std::string one = Build(enc, 0, 94, data);
  std::string three;
  for (uint32_t seq = 1; seq < 4; ++seq) three += Build(enc, seq, 94, data);
  ReleaseWatch watch;
  std::vector<const void*> blocks;
  std::vector<RefPtr<QtBytes>> pushed;
  for (const std::string* w : {&one, &three}) {
    pushed.push_back(Bytes(*w));
    blocks.push_back(pushed.back()->GetData().data());
  }
  size_t got = 0;
  DecodeBlocks(keys, std::move(pushed), [&](const QtSshInPacket& p) {
    EXPECT_EQ(TextOf(p.m_data.Get()), data);
    ++got;
  });
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(watch.Of(blocks[0]), ReleaseWatch::Seen::Wiped) << "decrypted in place";
  EXPECT_EQ(watch.Of(blocks[1]), ReleaseWatch::Seen::Wiped) << "ciphertext only";
}

// Replies to global requests that wanted one: an UNIMPLEMENTED answer
// becomes that request's REQUEST_FAILURE, in the order of the requests.
TEST(StrellSshPacketDecoder, UnimplementedRepliesToGlobalRequests) {
  Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
  k.f.outstanding = {10, 11, 12};
  k.Add(81, "a");
  k.Add(3, Be32(11));
  k.Add(3, Be32(99));  // no such request: passed on
  k.Add(81, "c");
  EXPECT_EQ(k.Run(), (std::vector<std::string>{"C 0 81 61", "C 1 82 ", "T 2 3 " + Hex(Be32(99)), "C 3 81 63", "eof"}));

  // A marked entry waits until every reply before it has arrived.
  Keyed w(u"aes128-ctr", u"hmac-sha2-256", true);
  w.f.outstanding = {10, 11};
  w.Add(3, Be32(11));
  w.Add(82, "");
  EXPECT_EQ(w.Run(), (std::vector<std::string>{"C 1 82 ", "C 1 82 ", "eof"}));
}

std::string Deflate(const std::string& plain) {
  std::string out;
  CryptoPP::ZlibCompressor z(new CryptoPP::StringSink(out));
  z.Put(reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
  z.Flush(true);
  return out;
}

TEST(StrellSshPacketDecoder, DelayedCompression) {
  {
    Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
    k.f.compress.push_back(RefPtr<QtSshNewCompressState>(new QtSshNewCompressState(Str("zlib@openssh.com").Get())));
    k.Add(7, "ext");
    k.Add(52);
    k.enc.SetCompression(u"zlib@openssh.com");
    k.Add(94, "compressed data");
    EXPECT_EQ(k.Run(), (std::vector<std::string>{"T 0 7 657874", "compress zlib@openssh.com", "T 1 52 ", "U 1 52 ",
                                                 "C 2 94 " + Hex(std::string("compressed data")), "eof"}));
  }
  {
    Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
    k.f.compress.push_back(RefPtr<QtSshNewCompressState>(new QtSshNewCompressState(Str("").Get())));
    k.Add(7, "ext");
    k.Add(52);
    EXPECT_EQ(k.Run(), (std::vector<std::string>{
                           "T 0 7 657874",
                           "error 7/6 StrellSshPacketDecoder: delayed compression is in effect, but no compatible "
                           "compression algorithms were negotiated"}));
  }
  {
    // Without EXT_INFO before it, USERAUTH_SUCCESS waits for nothing.
    Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
    k.Add(52);
    EXPECT_EQ(k.Run(), (std::vector<std::string>{"T 0 52 ", "U 0 52 ", "eof"}));
  }
}

TEST(StrellSshPacketDecoder, InflationIsBounded) {
  struct Case {
    const char* name;
    size_t size;  // bytes of the message after its number
    bool passes;
  } cases[] = {{"just below the bound", 0x40000 - 2, true}, {"just above it", 0x40000, false}};
  for (const Case& c : cases) {
    Keyed k(u"aes128-ctr", u"hmac-sha2-256", true, u"zlib");
    k.enc.SetCompression(u"zlib");
    k.Add(94, std::string(c.size, 'q'));
    std::vector<std::string> e = k.Run();
    ASSERT_EQ(e.size(), c.passes ? 2u : 1u) << c.name;
    if (c.passes)
      EXPECT_EQ(e[0].substr(0, 7), "C 0 94 ") << c.name;
    else
      EXPECT_EQ(e[0], "error 7/6 StrellSshPacketDecoder: decompressed packet exceeds the maximum size") << c.name;
  }
  // Data that is not a zlib stream.
  Keyed k(u"aes128-ctr", u"hmac-sha2-256", true, u"zlib");
  k.enc.SetCompression(u"none");
  k.Add(0x78, "\x01\xff\xff\xff\xff garbage");  // a zlib header, then a block of the reserved type
  std::vector<std::string> e = k.Run();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].substr(0, 62), "error 7/6 StrellSshPacketDecoder: error decompressing packet: ");
}

TEST(StrellSshPacketDecoder, ReexchangeAfterTheByteBudget) {
  Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
  k.f.options->m_reexchangeMaxBytes = 300;
  for (int i = 0; i < 6; ++i) k.Add(94, std::string(100, 'r'));
  std::vector<std::string> e = k.Run();
  // Each packet counts 4 + 124 bytes: the third one reaches 300; the
  // trigger comes once.
  int triggers = 0;
  size_t at = 0;
  for (size_t i = 0; i < e.size(); ++i)
    if (e[i] == "kex-trigger") ++triggers, at = i;
  EXPECT_EQ(triggers, 1);
  EXPECT_EQ(at, 3u);
}

// The keep-alive trigger after a short silence (the unresponsiveness end
// needs 20 s at least: a separate, long test).
void KeepAlive(bool waitForTimeout) {
  auto* d = new StrellSshPacketDecoder(1);
  std::vector<std::string> events;
  RunRig(d, [&](SshRig& r) {
    r.Feed(d->m_inObfuscation, new QtSshObfuscation);
    RefPtr<QtSshOptions> o = Options();
    o->m_recvBasedKeepAliveTimeoutMs = 200;
    o->m_recvBasedKeepAliveRelaxedTimeoutMs = 400;
    o->m_recvBasedUnresponsivenessTimeoutMs = 1000;  // counts as 20000
    o->m_globalRequests = SshGlobalRequests::Supported;
    r.Feed(d->m_inOptions, o);
    r.Feed(d->m_inBytes, Bytes(kVersion));
    const uint64_t start = GetTickCount64Compat();
    for (;;) {
      Out out = r.NextExcept({&d->m_outBytesCount, &d->m_outPeerVersion});
      const uint64_t at = GetTickCount64Compat() - start;
      if (auto* v = out.As<QtSshVersionVerify>()) {
        r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
      } else if (out.As<QtSshRecvBasedKeepAliveTrigger>()) {
        // Before authentication the relaxed time holds.
        events.push_back(std::string("keepalive ") + (at >= 400 && at < 1500 ? "in time" : std::to_string(at)));
        if (!waitForTimeout) {
          r.Feed(d->m_inEof, new QtEof);
          waitForTimeout = true;  // now only the end is left
        }
      } else if (out.As<QtEof>()) {
        events.push_back("eof");
        break;
      } else if (out.As<QtError>()) {
        events.push_back(std::string("end ") + (at >= 20400 && at < 22000 ? "in time " : std::to_string(at) + " ") +
                         ErrorText(out));
        break;
      }
    }
  });
  if (events.size() == 2 && events[1] == "eof") {
    EXPECT_EQ(events[0], "keepalive in time");
    return;
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "keepalive in time");
  EXPECT_EQ(events.back(), "end in time StrellSshPacketDecoder: unresponsiveness timeout");
}

TEST(StrellSshPacketDecoder, KeepAliveAfterSilence) { KeepAlive(false); }

TEST(StrellSshPacketDecoder, SilenceCountsFromTheStart) {
  // Global requests taken for granted and nothing received yet: the server
  // is asked after the keep-alive time from the start, not ended at once as
  // if it had been silent since boot.
  auto* d = new StrellSshPacketDecoder(1);
  std::vector<std::string> events;
  RunRig(d, [&](SshRig& r) {
    r.Feed(d->m_inObfuscation, new QtSshObfuscation);
    RefPtr<QtSshOptions> o = Options();
    o->m_recvBasedKeepAliveTimeoutMs = 300;
    o->m_globalRequests = SshGlobalRequests::Supported;
    const uint64_t start = GetTickCount64Compat();
    r.Feed(d->m_inOptions, o);
    for (;;) {
      Out out = r.NextExcept({&d->m_outBytesCount, &d->m_outPeerVersion});
      const uint64_t at = GetTickCount64Compat() - start;
      if (out.As<QtSshRecvBasedKeepAliveTrigger>()) {
        events.push_back(std::string("keepalive ") + (at >= 300 && at < 3000 ? "in time" : std::to_string(at)));
        r.Feed(d->m_inEof, new QtEof);
      } else if (out.As<QtEof>()) {
        events.push_back("eof");
        break;
      } else if (out.As<QtError>()) {
        events.push_back("end " + std::to_string(at) + " " + ErrorText(out));
        break;
      }
    }
  });
  EXPECT_EQ(events, (std::vector<std::string>{"keepalive in time", "eof"}));
}
TEST(StrellSshPacketDecoder, DISABLED_UnresponsivenessTimeout) { KeepAlive(true); }

RefPtr<QtSshObfuscation> Obfuscation(const std::string& keyword) {
  RefPtr<QtCrypt> k(new QtCrypt);
  k->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(keyword.data()), keyword.size()),
                     u"test");
  return RefPtr<QtSshObfuscation>(new QtSshObfuscation(RefPtrConst<QtCrypt>(k.Get())));
}

RefPtr<QtSshObfsSeed> Seed(unsigned char fill) {
  return RefPtr<QtSshObfsSeed>(new QtSshObfsSeed(Bytes(std::string(16, char(fill))).Get()));
}

TEST(StrellSshPacketDecoder, ObfuscatedServer) {
  // The server's stream under its own obfuscator: lines before the version
  // line, the version line, KEXINIT and NEWKEYS; packets after NEWKEYS are
  // under the keys only.
  SshObfuscator server(SshObfuscator::kServerToClient, Obfuscation("sesame").Get()->m_keyword);
  const std::string seed(16, '\x42');
  server.SetSeed(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(seed.data()), 16));
  std::string stream = "welcome\r\n" + kVersion + PlainPacket(20, "k") + PlainPacket(21);
  server.Process(reinterpret_cast<unsigned char*>(stream.data()), stream.size());

  Keyed k(u"aes128-ctr", u"hmac-sha2-256", true);
  k.f.obfuscation = Obfuscation("sesame");
  k.f.seed = Seed(0x42);
  k.f.bytes = stream;
  k.Add(6, "svc");
  EXPECT_EQ(k.Run(), (std::vector<std::string>{"T 0 6 737663", "eof"}));
}

TEST(StrellSshPacketDecoder, PlainServerWhileObfuscating) {
  const std::string text =
      "error 1/0 StrellSshPacketDecoder: SSH protocol obfuscation is not enabled on the server. Please disable "
      "obfuscation to connect to this server on this port.";
  // At once when the connection closes.
  Feed f;
  f.obfuscation = Obfuscation("sesame");
  f.seed = Seed(1);
  f.bytes = kVersion;
  EXPECT_EQ(Drive(f), std::vector<std::string>{text});
  // Otherwise 3 s after the last bytes.
  f.eof = false;
  const uint64_t start = GetTickCount64Compat();
  EXPECT_EQ(Drive(f), std::vector<std::string>{text});
  const uint64_t took = GetTickCount64Compat() - start;
  EXPECT_GE(took, 2900u);
  // By that timer, not by the 20 s one of an unresponsive server: the
  // bound between leaves a loaded machine room.
  EXPECT_LT(took, 15000u);
}

}  // namespace

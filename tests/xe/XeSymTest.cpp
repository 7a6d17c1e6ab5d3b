// Cipher contexts: standard known answers, agreement with `openssl enc` and
// with python3-cryptography, and SSH packet protection in every cipher and
// MAC pairing.
#include "tests/xe/LibcryptoFaults.h"
#include "tests/xe/XeTestSupport.h"

#include <algorithm>

namespace {

struct SymH {
  XeHandle h = nullptr;
  ~SymH() { if (h) Xe().XeSymFree(h); }
};

XeSymInfoData Info(const std::string& cipher, const std::string& mac) {
  XeSymInfoData d{};
  std::u16string c = U16(cipher), m = U16(mac);
  XeResult r = Xe().XeSymInfo(c.c_str(), m.c_str(), &d);
  EXPECT_TRUE(r.ok) << ResultText(r);
  return d;
}

void Init(SymH& s, const std::string& cipher, const std::string& mac, bool decrypt, const Bytes& key,
          const Bytes& iv, const Bytes& macKey) {
  std::u16string c = U16(cipher), m = U16(mac);
  XeResult r = Xe().XeSymInit(&s.h, c.c_str(), m.c_str(), decrypt ? 1 : 0, key.data(), DWORD(key.size()),
                              iv.data(), DWORD(iv.size()), macKey.data(), DWORD(macKey.size()));
  ASSERT_TRUE(r.ok) << cipher << " " << mac << ": " << ResultText(r);
}

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 31 + seed * 17 + (i >> 8));
  return b;
}

Bytes Process(const std::string& cipher, bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  SymH s;
  Init(s, cipher, "", decrypt, key, iv, {});
  Bytes out(in.size());
  XeResult r = Xe().XeSymProcess(s.h, in.data(), DWORD(in.size()), out.data());
  EXPECT_TRUE(r.ok) << ResultText(r);
  return out;
}

TEST(XeSym, Sp800_38aKnownAnswers) {
  Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes pt = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  EXPECT_EQ(ToHex(Process("aes128-ctr", false, key, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), pt)),
            "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
  EXPECT_EQ(ToHex(Process("aes128-cbc", false, key, Hex("000102030405060708090a0b0c0d0e0f"), pt)),
            "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  EXPECT_EQ(ToHex(Process("aes128-cbc", true, key, Hex("000102030405060708090a0b0c0d0e0f"),
                          Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"))),
            ToHex(pt));
}

TEST(XeSym, AgreesWithOpensslEnc) {
  struct Case { const char* ssh; const char* enc; size_t key, iv; } cases[] = {
      {"aes128-ctr", "aes-128-ctr", 16, 16}, {"aes192-ctr", "aes-192-ctr", 24, 16},
      {"aes256-ctr", "aes-256-ctr", 32, 16}, {"aes128-cbc", "aes-128-cbc", 16, 16},
      {"aes192-cbc", "aes-192-cbc", 24, 16}, {"aes256-cbc", "aes-256-cbc", 32, 16},
      {"3des-cbc", "des-ede3-cbc", 24, 8},   {"aes256-cfb", "aes-256-cfb", 32, 16},
  };
  TempDir d;
  Bytes pt = Pattern(4096, 3);
  WriteFile(d.File("pt"), pt);
  for (const auto& c : cases) {
    Bytes key = Pattern(c.key, 5), iv = Pattern(c.iv, 9);
    RunCmd(std::string("openssl enc -") + c.enc + " -nopad -K " + ToHex(key) + " -iv " + ToHex(iv) + " -in " +
           d.File("pt") + " -out " + d.File("ct"));
    Bytes expected = ReadFile(d.File("ct"));
    // Split across two calls: the context carries its state between them.
    SymH s;
    Init(s, c.ssh, "", false, key, iv, {});
    Bytes ct = pt;
    XE_OK(Xe().XeSymProcessInPlace(s.h, ct.data(), 1024));
    XE_OK(Xe().XeSymProcessInPlace(s.h, ct.data() + 1024, DWORD(ct.size() - 1024)));
    EXPECT_EQ(ct, expected) << c.ssh;
    EXPECT_EQ(Process(c.ssh, true, key, iv, ct), pt) << c.ssh;
  }
}

TEST(XeSym, TripleDesCtrAgreesWithPython) {
  Bytes key = Pattern(24, 1), iv = Hex("00000000fffffffe"), pt = Pattern(203, 2);
  std::string expected = Py(R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, ctr, pt = (bytes.fromhex(a) for a in sys.argv[1:4])
ecb = Cipher(algorithms.TripleDES(key), modes.ECB()).encryptor()
n = int.from_bytes(ctr, 'big'); out = b''
while len(out) < len(pt):
    out += ecb.update((n % 2**64).to_bytes(8, 'big')); n += 1
print(bytes(a ^ b for a, b in zip(pt, out)).hex())
)", {ToHex(key), ToHex(iv), ToHex(pt)});
  // Odd-sized pieces: the counter mode keeps unused keystream.
  SymH s;
  Init(s, "3des-ctr", "", false, key, iv, {});
  Bytes ct = pt;
  XE_OK(Xe().XeSymProcessInPlace(s.h, ct.data(), 13));
  XE_OK(Xe().XeSymProcessInPlace(s.h, ct.data() + 13, DWORD(ct.size() - 13)));
  EXPECT_EQ(ToHex(ct), expected);
}

const char* kCiphers[] = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                          "aes256-ctr", "aes192-ctr", "aes128-ctr", "aes256-cbc", "aes192-cbc", "aes128-cbc",
                          "3des-ctr", "3des-cbc"};
const char* kMacs[] = {"hmac-sha1", "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1-etm@openssh.com",
                       "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"};

// An SSH binary packet around payload, padded as the cipher info asks.
Bytes MakePacket(const Bytes& payload, const XeSymInfoData& info, int seed) {
  size_t b = std::max<DWORD>(info.blockSize, 8), l = info.lengthOutside ? 0 : 4;
  size_t n = payload.size() + 1 + 4;
  n += b - ((n - 4 + l) % b);
  if (n - payload.size() - 5 < 4) n += b;
  size_t pad = n - 5 - payload.size();
  uint32_t len = static_cast<uint32_t>(n - 4);
  Bytes p(n);
  p[0] = BYTE(len >> 24), p[1] = BYTE(len >> 16), p[2] = BYTE(len >> 8), p[3] = BYTE(len), p[4] = BYTE(pad);
  std::copy(payload.begin(), payload.end(), p.begin() + 5);
  Bytes padding = Pattern(pad, seed);
  std::copy(padding.begin(), padding.end(), p.begin() + 5 + payload.size());
  return p;
}

struct Pair {
  SymH enc, dec;
  XeSymInfoData info;
  void Make(const std::string& cipher, const std::string& mac) {
    info = Info(cipher, mac);
    Bytes key = Pattern(info.keyLength, 1), iv = Pattern(info.ivLength, 2), mk = Pattern(info.macKeyLength, 3);
    Init(enc, cipher, mac, false, key, iv, mk);
    Init(dec, cipher, mac, true, key, iv, mk);
  }
  Bytes Encrypt(uint32_t seq, const Bytes& packet) {
    Bytes out(packet.size() + 68);
    DWORD n = DWORD(out.size());
    XeResult r = Xe().XeSymMsgEncrypt(enc.h, seq, packet.data(), DWORD(packet.size()), out.data(), &n);
    EXPECT_TRUE(r.ok) << ResultText(r);
    out.resize(r.ok ? n : 0);
    return out;
  }
  DWORD Peek(uint32_t seq, const Bytes& wire) {
    DWORD len = 0;
    XeResult r = Xe().XeSymMsgPeekLen(dec.h, seq, wire.data(), info.peekLength, &len);
    EXPECT_TRUE(r.ok) << ResultText(r);
    return len;
  }
  bool Decrypt(uint32_t seq, const Bytes& wire, Bytes& plain) {
    plain.assign(wire.size() + 68, 0);
    DWORD n = DWORD(plain.size());
    BYTE valid = 2;
    XeResult r = Xe().XeSymMsgDecrypt(dec.h, seq, wire.data(), DWORD(wire.size()), &valid, plain.data(), &n);
    EXPECT_TRUE(r.ok) << ResultText(r);
    plain.resize(n);
    return valid == 1;
  }
};

TEST(XeSym, PacketRoundTripsForEveryPairing) {
  for (const char* cipher : kCiphers) {
    std::vector<std::string> macs = {""};
    if (!Info(cipher, "").authenticated) macs.assign(std::begin(kMacs), std::end(kMacs));
    for (const auto& mac : macs) {
      SCOPED_TRACE(std::string(cipher) + " " + mac);
      Pair p;
      p.Make(cipher, mac);
      if (HasFatalFailure()) return;
      EXPECT_EQ(p.info.lengthOutside != 0, p.info.authenticated || mac.find("-etm@") != std::string::npos);
      // Sequence numbers across the 32-bit wrap.
      uint32_t seq = 0xFFFFFFFEu;
      for (size_t size : {0u, 1u, 15u, 16u, 100u, 32768u}) {
        Bytes packet = MakePacket(Pattern(size, int(size)), p.info, int(seq));
        Bytes wire = p.Encrypt(seq, packet);
        ASSERT_EQ(wire.size(), packet.size() + p.info.macLength);
        EXPECT_NE(Bytes(wire.begin() + 5, wire.begin() + 5 + (packet.size() - 5)),
                  Bytes(packet.begin() + 5, packet.end()));
        // Peeking twice gives the same length: it leaves the context alone.
        EXPECT_EQ(p.Peek(seq, wire), packet.size() - 4);
        EXPECT_EQ(p.Peek(seq, wire), packet.size() - 4);
        Bytes plain;
        EXPECT_TRUE(p.Decrypt(seq, wire, plain));
        EXPECT_EQ(plain, packet);
        ++seq;
      }
    }
  }
}

// Encrypting and decrypting in place (out is the packet's own buffer) give
// the bytes the separate buffers give, for every pairing; a packet that is
// not authentic leaves no plaintext in its buffer.
TEST(XeSym, InPlaceGivesTheSameBytes) {
  for (const char* cipher : kCiphers) {
    std::vector<std::string> macs = {""};
    if (!Info(cipher, "").authenticated) macs = {"hmac-sha2-256", "hmac-sha2-256-etm@openssh.com"};
    for (const auto& mac : macs) {
      SCOPED_TRACE(std::string(cipher) + " " + mac);
      Pair apart, inPlace;
      apart.Make(cipher, mac);
      inPlace.Make(cipher, mac);
      if (HasFatalFailure()) return;
      uint32_t seq = 3;
      for (size_t size : {0u, 100u, 32768u}) {
        Bytes packet = MakePacket(Pattern(size, int(size) + 1), apart.info, int(seq));
        Bytes wire = apart.Encrypt(seq, packet);
        Bytes buf = packet;
        buf.resize(packet.size() + apart.info.macLength);
        DWORD n = DWORD(buf.size());
        ASSERT_TRUE(Xe().XeSymMsgEncrypt(inPlace.enc.h, seq, buf.data(), DWORD(packet.size()), buf.data(), &n).ok);
        EXPECT_EQ(buf, wire);
        BYTE valid = 2;
        ASSERT_TRUE(Xe().XeSymMsgDecrypt(inPlace.dec.h, seq, buf.data(), n, &valid, buf.data(), &n).ok);
        EXPECT_EQ(valid, 1);
        ASSERT_EQ(n, packet.size());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), packet);
        Bytes plain;
        EXPECT_TRUE(apart.Decrypt(seq, wire, plain));
        ++seq;
      }
      Bytes packet = MakePacket(Pattern(300, 9), apart.info, 4);
      Bytes wire = apart.Encrypt(seq, packet);
      wire[wire.size() / 2] ^= 0x10;
      DWORD n = DWORD(wire.size());
      BYTE valid = 2;
      ASSERT_TRUE(Xe().XeSymMsgDecrypt(inPlace.dec.h, seq, wire.data(), n, &valid, wire.data(), &n).ok);
      EXPECT_EQ(valid, 0);
      EXPECT_EQ(n, 0u);
      Bytes body(packet.begin() + 5, packet.end());
      EXPECT_TRUE(std::search(wire.begin(), wire.end(), body.begin(), body.begin() + 16) == wire.end())
          << "plaintext left in the buffer";
    }
  }
}

// A packet given as parts (header, data where it lies, padding; parts that
// end mid-block; empty parts) is protected to the bytes its joined form
// gives, for every protection.
TEST(XeSym, PartsGiveTheBytesOfTheJoinedPacket) {
  for (const char* cipher : kCiphers) {
    std::vector<std::string> macs = {""};
    if (!Info(cipher, "").authenticated) macs = {"hmac-sha1", "hmac-sha2-256-etm@openssh.com"};
    for (const auto& mac : macs) {
      SCOPED_TRACE(std::string(cipher) + " " + mac);
      Pair joined, parted;
      joined.Make(cipher, mac);
      parted.Make(cipher, mac);
      if (HasFatalFailure()) return;
      uint32_t seq = 7;
      for (size_t size : {0u, 100u, 1000u, 32768u}) {
        Bytes packet = MakePacket(Pattern(size, int(size) + 2), joined.info, int(seq));
        Bytes wire = joined.Encrypt(seq, packet);
        const size_t pad = packet[4], total = packet.size();
        // Cut points: the encoder's (header, data, padding), the length field
        // split, parts ending mid-block and an empty part.
        std::vector<std::vector<size_t>> layouts = {
            {6, total - pad}, {2, 4, 5}, {4, 4, 7, 21, 64 + 13, total - 1}, {total / 2, total - pad / 2}};
        for (const auto& cuts : layouts) {
          std::vector<XeSymPart> parts;
          size_t from = 0;
          for (size_t cut : cuts) {
            cut = std::min(std::max(cut, from), total);
            parts.push_back({packet.data() + from, DWORD(cut - from)});
            from = cut;
          }
          parts.push_back({packet.data() + from, DWORD(total - from)});
          Bytes out(total + 68, 0);
          DWORD n = DWORD(out.size());
          XeResult r = Xe().XeSymMsgEncryptParts(parted.enc.h, seq, parts.data(), DWORD(parts.size()), out.data(), &n);
          ASSERT_TRUE(r.ok) << ResultText(r);
          out.resize(n);
          EXPECT_EQ(out, wire) << "size " << size << ", " << parts.size() << " parts";
          // The joined form advances its context too (gcm's counter).
          if (&cuts != &layouts.back()) wire = joined.Encrypt(seq, packet);
        }
        ++seq;
      }
      // A length field that does not match the parts' total is refused.
      Bytes packet = MakePacket(Pattern(20, 1), joined.info, 1);
      XeSymPart parts[2] = {{packet.data(), 5}, {packet.data() + 5, DWORD(packet.size() - 6)}};
      Bytes out(packet.size() + 68);
      DWORD n = DWORD(out.size());
      EXPECT_FALSE(Xe().XeSymMsgEncryptParts(parted.enc.h, seq, parts, 2, out.data(), &n).ok);
    }
  }
}

TEST(XeSym, TamperedPacketsAreInvalid) {
  for (const char* cipher : kCiphers) {
    std::vector<std::string> macs = {""};
    if (!Info(cipher, "").authenticated) macs = {"hmac-sha2-256", "hmac-sha2-256-etm@openssh.com"};
    for (const auto& mac : macs) {
      Bytes packet = MakePacket(Pattern(64, 1), Info(cipher, mac), 7);
      // Flip a bit in the length field, in the body, in the MAC or tag, and
      // replay a packet that was already accepted.
      for (int where = 0; where < 4; ++where) {
        SCOPED_TRACE(std::string(cipher) + " " + mac + " case " + std::to_string(where));
        Pair p;
        p.Make(cipher, mac);
        Bytes wire = p.Encrypt(5, packet);
        uint32_t seq = 5;
        if (where == 0) wire[2] ^= 0x01;
        if (where == 1) wire[20] ^= 0x40;
        if (where == 2) wire.back() ^= 0x80;
        Bytes plain;
        if (where == 3) {
          ASSERT_TRUE(p.Decrypt(seq, wire, plain));
          seq = 6;
        }
        EXPECT_FALSE(p.Decrypt(seq, wire, plain));
        EXPECT_TRUE(plain.empty());
      }
    }
  }
}

// A library call that fails after the body was decrypted into the caller's
// buffer: the call fails and the buffer holds no plaintext.
TEST(XeSym, FailedDecryptLeavesNoPlaintext) {
  struct Case { const char* cipher; const char* mac; LibcryptoCall call; } cases[] = {
      // encrypt-and-MAC decrypts first, then computes the MAC over the plaintext
      {"aes128-ctr", "hmac-sha2-256", LibcryptoCall::MacFinal},
      {"3des-cbc", "hmac-sha1", LibcryptoCall::MacFinal},
      // GCM decrypts the body, then sets the tag to check
      {"aes128-gcm@openssh.com", "", LibcryptoCall::CipherCtxCtrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    Pair p;
    p.Make(c.cipher, c.mac);
    Bytes packet = MakePacket(Pattern(200, 6), p.info, 2);
    Bytes wire = p.Encrypt(9, packet);
    Bytes out(wire.size() + 68, 0xA5);
    DWORD n = DWORD(out.size());
    BYTE valid = 2;
    FailNextLibcryptoCall(c.call);
    XeResult r = Xe().XeSymMsgDecrypt(p.dec.h, 9, wire.data(), DWORD(wire.size()), &valid, out.data(), &n);
    EXPECT_TRUE(ArmedFailureWasUsed(c.call));
    EXPECT_FALSE(r.ok);
    ResultText(r);
    Bytes body(packet.begin() + 5, packet.end());
    EXPECT_TRUE(std::search(out.begin(), out.end(), body.begin(), body.begin() + 16) == out.end())
        << "plaintext left in the output";
    EXPECT_EQ(Bytes(out.begin(), out.begin() + packet.size()), Bytes(packet.size(), 0));
  }
}

TEST(XeSym, PacketFormsAgreeWithPython) {
  // The wire bytes of independent implementations of the SSH definitions:
  // RFC 5647 with OpenSSH's names, OpenSSH's chacha20-poly1305, and RFC 4253
  // encrypt-and-MAC and OpenSSH's encrypt-then-MAC over AES-CTR.
  const char* script = R"(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.poly1305 import Poly1305
mode, key, iv, mk, seq, pkt = sys.argv[1], *(bytes.fromhex(a) for a in sys.argv[2:4]), bytes.fromhex(sys.argv[4]), int(sys.argv[5]), bytes.fromhex(sys.argv[6])
s = seq.to_bytes(4, 'big')
if mode == 'gcm':
    print((pkt[:4] + AESGCM(key).encrypt(iv, pkt[4:], pkt[:4])).hex())
elif mode == 'chacha':
    n = seq.to_bytes(8, 'big')
    def cc(k, ctr, data):
        return Cipher(algorithms.ChaCha20(k, ctr.to_bytes(8, 'little') + n), None).encryptor().update(data)
    enc = cc(key[32:], 0, pkt[:4]) + cc(key[:32], 1, pkt[4:])
    print((enc + Poly1305.generate_tag(cc(key[:32], 0, bytes(32)), enc)).hex())
else:
    e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    if mode == 'etm':
        c = pkt[:4] + e.update(pkt[4:]); print((c + hmac.new(mk, s + c, hashlib.sha256).digest()).hex())
    else:
        print((e.update(pkt) + hmac.new(mk, s + pkt, hashlib.sha256).digest()).hex())
)";
  struct Case { const char* cipher; const char* mac; const char* mode; } cases[] = {
      {"aes128-gcm@openssh.com", "", "gcm"}, {"aes256-gcm@openssh.com", "", "gcm"},
      {"chacha20-poly1305@openssh.com", "", "chacha"}, {"aes256-ctr", "hmac-sha2-256", "eam"},
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", "etm"},
  };
  // A short packet, and one that spans several of the pieces the module
  // works through at a time; chacha20-poly1305 also with packet lengths
  // (data size + 8) around the pieces its stream runs in: the first 960
  // bytes with the key block, then whole blocks, then the partial last
  // block with up to 15 whole blocks before it.
  const std::vector<size_t> common = {77, 20011};
  std::vector<size_t> chacha = common;
  for (size_t length : {952, 960, 968, 1160, 1984, 2960}) chacha.push_back(length - 8);
  for (const auto& c : cases) for (size_t size : std::string(c.mode) == "chacha" ? chacha : common) {
    SCOPED_TRACE(std::string(c.cipher) + " " + std::to_string(size));
    Pair p;
    p.Make(c.cipher, c.mac);
    Bytes packet = MakePacket(Pattern(size, 4), p.info, 1);
    Bytes wire = p.Encrypt(3, packet);
    std::string expected = Py(script, {c.mode, ToHex(Pattern(p.info.keyLength, 1)), ToHex(Pattern(p.info.ivLength, 2)),
                                       ToHex(Pattern(p.info.macKeyLength, 3)), "3", ToHex(packet)});
    EXPECT_EQ(ToHex(wire), expected);
    Bytes back;
    EXPECT_TRUE(p.Decrypt(3, wire, back));
    EXPECT_EQ(back, packet);
    if (std::string(c.mode) == "gcm") {
      // The nonce's invocation counter advances with every packet.
      Bytes second = p.Encrypt(4, packet);
      EXPECT_NE(second, wire);
    }
  }
  // chacha20-poly1305 takes the sequence number as the nonce of the length
  // field's block and of the payload's stream: numbers whose bytes all
  // differ (a byte order mixed up shows), and the last one.
  for (uint32_t seq : {0u, 0x01020304u, 0x80FF7F01u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("chacha20-poly1305 seq " + std::to_string(seq));
    Pair p;
    p.Make("chacha20-poly1305@openssh.com", "");
    Bytes packet = MakePacket(Pattern(77, 4), p.info, 1);
    Bytes wire = p.Encrypt(seq, packet);
    EXPECT_EQ(ToHex(wire), Py(script, {"chacha", ToHex(Pattern(p.info.keyLength, 1)), "", "", std::to_string(seq),
                                       ToHex(packet)}));
    EXPECT_EQ(p.Peek(seq, wire), packet.size() - 4);
    Bytes back;
    EXPECT_TRUE(p.Decrypt(seq, wire, back));
    EXPECT_EQ(back, packet);
  }
}

TEST(XeSym, InfoAndArgumentChecks) {
  XeSymInfoData gcm = Info("aes256-gcm@openssh.com", "hmac-sha2-256");
  EXPECT_EQ(gcm.authenticated, 1);
  EXPECT_EQ(gcm.macLength, 16u);
  EXPECT_EQ(gcm.macKeyLength, 0u);
  EXPECT_EQ(gcm.keyLength, 32u);
  EXPECT_EQ(gcm.ivLength, 12u);
  XeSymInfoData cc = Info("chacha20-poly1305@openssh.com", "");
  EXPECT_EQ(cc.keyLength, 64u);
  EXPECT_EQ(cc.ivLength, 0u);
  EXPECT_EQ(cc.blockSize, 8u);
  XeSymInfoData ctr = Info("aes128-ctr", "hmac-sha2-512");
  EXPECT_EQ(ctr.lengthOutside, 0);
  EXPECT_EQ(ctr.peekLength, 16u);
  EXPECT_EQ(ctr.macLength, 64u);
  XeSymInfoData etm = Info("3des-cbc", "hmac-sha1-etm@openssh.com");
  EXPECT_EQ(etm.lengthOutside, 1);
  EXPECT_EQ(etm.peekLength, 4u);
  EXPECT_EQ(etm.blockSize, 8u);

  XeSymInfoData d{};
  XeResult r = Xe().XeSymInfo(u"rc4", u"", &d);
  EXPECT_EQ(r.errorKind, XeErrInvalidArgument);
  ResultText(r);
  XeHandle h = nullptr;
  BYTE key[32] = {};
  r = Xe().XeSymInit(&h, u"aes256-ctr", u"", 0, key, 16, key, 16, nullptr, 0);
  EXPECT_FALSE(r.ok);
  ResultText(r);
  EXPECT_EQ(h, nullptr);

  // A misaligned packet and a short output buffer are refused.
  Pair p;
  p.Make("aes128-ctr", "hmac-sha1");
  Bytes packet = MakePacket(Pattern(10, 1), p.info, 1);
  Bytes bad = packet;
  bad.push_back(0);
  bad[3]++;
  Bytes out(bad.size() + 68);
  DWORD n = DWORD(out.size());
  r = Xe().XeSymMsgEncrypt(p.enc.h, 0, bad.data(), DWORD(bad.size()), out.data(), &n);
  EXPECT_EQ(r.errorKind, XeErrInvalidArgument);
  ResultText(r);
  n = DWORD(packet.size() + 19);
  r = Xe().XeSymMsgEncrypt(p.enc.h, 0, packet.data(), DWORD(packet.size()), out.data(), &n);
  EXPECT_EQ(r.errorKind, XeErrBufferTooSmall);
  ResultText(r);
  // Authenticated ciphers have no plain stream form.
  SymH g;
  Init(g, "aes128-gcm@openssh.com", "", false, Bytes(16), Bytes(12), {});
  r = Xe().XeSymProcessInPlace(g.h, key, 16);
  EXPECT_EQ(r.errorKind, XeErrInvalidArgument);
  ResultText(r);
}

}  // namespace

// Symmetric cipher contexts: plain stream processing (key material) and SSH
// binary packets in the three protections SSH defines: encrypt-and-MAC,
// encrypt-then-MAC and the authenticated ciphers (AES-GCM as RFC 5647 with
// OpenSSH's names, and chacha20-poly1305 as OpenSSH defines it).
#include "modules/xe/XeInternal.h"

#include <openssl/core_names.h>

namespace xe {

namespace {

enum class Mode { Ctr, Cbc, Cfb, Gcm, ChaCha, Des3Ctr };

struct CipherDef {
  const char* name;
  const char* evpName;
  const char* ecbName;  // the raw block cipher under the same key (null: none)
  Mode mode;
  DWORD keyLen;
  DWORD ivLen;
  DWORD block;
  bool packet;  // usable for SSH packets (and listed by XeSymEnum)
};

// In the order XeSymEnum lists them.
constexpr CipherDef kCiphers[] = {
    {"chacha20-poly1305@openssh.com", "ChaCha20", nullptr, Mode::ChaCha, 64, 0, 8, true},
    {"aes256-gcm@openssh.com", "AES-256-GCM", nullptr, Mode::Gcm, 32, 12, 16, true},
    {"aes128-gcm@openssh.com", "AES-128-GCM", nullptr, Mode::Gcm, 16, 12, 16, true},
    {"aes256-ctr", "AES-256-CTR", "AES-256-ECB", Mode::Ctr, 32, 16, 16, true},
    {"aes192-ctr", "AES-192-CTR", "AES-192-ECB", Mode::Ctr, 24, 16, 16, true},
    {"aes128-ctr", "AES-128-CTR", "AES-128-ECB", Mode::Ctr, 16, 16, 16, true},
    {"aes256-cbc", "AES-256-CBC", "AES-256-ECB", Mode::Cbc, 32, 16, 16, true},
    {"aes192-cbc", "AES-192-CBC", "AES-192-ECB", Mode::Cbc, 24, 16, 16, true},
    {"aes128-cbc", "AES-128-CBC", "AES-128-ECB", Mode::Cbc, 16, 16, 16, true},
    // 3DES has no counter mode in libcrypto: the module runs it over ECB.
    {"3des-ctr", "DES-EDE3-ECB", "DES-EDE3-ECB", Mode::Des3Ctr, 24, 8, 8, true},
    {"3des-cbc", "DES-EDE3-CBC", "DES-EDE3-ECB", Mode::Cbc, 24, 8, 8, true},
    // Key material only (the legacy passphrase format): no packet form.
    {"aes256-cfb", "AES-256-CFB", nullptr, Mode::Cfb, 32, 16, 16, false},
};

constexpr DWORD kAeadTag = 16;

bool IsAead(const CipherDef& c) { return c.mode == Mode::Gcm || c.mode == Mode::ChaCha; }

// The MAC as a context uses it: none (null digest) for an authenticated
// cipher or an empty name.
struct MacUse {
  const char* digest = nullptr;
  bool etm = false;
  DWORD keyLen = 0;
  DWORD len = 0;
};

MacUse ResolveMac(const CipherDef& c, const std::string& mac, const char* what) {
  MacUse m;
  if (mac.empty()) return m;
  const MacDef* d = FindMac(mac);
  if (!d) Fail(XeErrInvalidArgument, std::string(what) + ": unsupported MAC algorithm: " + mac);
  // An authenticated cipher protects the packet itself: the MAC negotiated
  // next to it is not used.
  if (IsAead(c)) return m;
  m.digest = d->digest;
  m.etm = d->etm;
  m.len = m.keyLen = d->len;
  return m;
}

XeSymInfoData InfoOf(const CipherDef& c, const MacUse& m) {
  XeSymInfoData d{};
  d.keyLength = c.keyLen;
  d.ivLength = c.ivLen;
  d.blockSize = c.block;
  if (IsAead(c)) {
    d.authenticated = 1;
    d.lengthOutside = 1;
    d.macLength = kAeadTag;
    d.peekLength = 4;
  } else {
    d.macKeyLength = m.keyLen;
    d.macLength = m.len;
    d.lengthOutside = m.etm ? 1 : 0;
    d.peekLength = m.etm ? 4 : c.block;
  }
  return d;
}

CipherCtxPtr NewCipherCtx(const char* evpName, const BYTE* key, const BYTE* iv, int enc) {
  EVP_CIPHER* cipher = FetchCipher(evpName);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, enc, nullptr);
  EVP_CIPHER_free(cipher);
  if (!ok) FailCrypto(std::string("Xe: cannot set up cipher ") + evpName);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

void Update(EVP_CIPHER_CTX* ctx, BYTE* out, const BYTE* in, size_t n) {
  // EVP_CipherUpdate takes int lengths: large inputs go in pieces.
  while (n) {
    int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    int outl = 0;
    if (!EVP_CipherUpdate(ctx, out, &outl, in, chunk) || outl != chunk)
      FailCrypto("Xe: cipher operation failed");
    in += chunk;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

inline uint32_t Be32(const BYTE* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void PutBe32(BYTE* p, uint32_t v) {
  p[0] = BYTE(v >> 24);
  p[1] = BYTE(v >> 16);
  p[2] = BYTE(v >> 8);
  p[3] = BYTE(v);
}

// A packet as consecutive parts: the contiguous calls are one part.
struct Parts {
  const XeSymPart* part;
  DWORD count;
  // Calls fn(bytes, n, offset) for the packet's bytes [from, to) in order,
  // one call per part they touch.
  template <class F>
  void Each(size_t from, size_t to, F&& fn) const {
    size_t at = 0;
    for (DWORD i = 0; i < count && at < to; ++i) {
      const size_t len = part[i].length;
      const size_t b = from > at ? from : at, e = to < at + len ? to : at + len;
      if (b < e) fn(part[i].data + (b - at), e - b, b);
      at += len;
    }
  }
  // Copies the packet's bytes [from, from + n) to dst.
  void Gather(size_t from, size_t n, BYTE* dst) const {
    Each(from, from + n, [&](const BYTE* p, size_t k, size_t off) { std::memcpy(dst + (off - from), p, k); });
  }
};

struct SymObj : HandleBase {
  static constexpr Tag kTag = Tag::Sym;
  SymObj() : HandleBase(kTag) {}
  ~SymObj() {
    Wipe(ctrBlock, sizeof ctrBlock);
    Wipe(keystream, sizeof keystream);
    Wipe(gcmIv, sizeof gcmIv);
    Wipe(polyKey, sizeof polyKey);
    Wipe(wide, sizeof wide);
    Wipe(lengthKey, sizeof lengthKey);
    EVP_MAC_free(poly);
  }

  const CipherDef* def = nullptr;
  MacUse mac;
  bool decrypt = false;
  CipherCtxPtr ctx;     // the cipher (K_2 for chacha20-poly1305)
  CipherCtxPtr ecb;     // raw block cipher: packet-length peeks, 3DES counter mode
  MacCtxPtr hmac;
  EVP_MAC* poly = nullptr;
  MacCtxPtr polyCtx;
  BYTE gcmIv[12] = {};
  uint32_t lengthKey[8] = {};  // chacha20-poly1305: K_1, the length field's key
  BYTE polyKey[64] = {};    // chacha20-poly1305: block 0 of the packet's stream
  BYTE ctrBlock[16] = {};   // 3DES counter
  BYTE keystream[16] = {};  // 3DES unused keystream
  size_t keystreamUsed = 8;

  // Plain transformation of n bytes in the context's direction.
  void Transform(BYTE* out, const BYTE* in, size_t n) {
    if (def->mode != Mode::Des3Ctr) {
      if (def->mode == Mode::Cbc && n % def->block)
        Fail(XeErrInvalidArgument, "XeSymProcess: length is not a multiple of the block size");
      Update(ctx.get(), out, in, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      if (keystreamUsed == 8) {
        Update(ecb.get(), keystream, ctrBlock, 8);
        for (int k = 7; k >= 0 && ++ctrBlock[k] == 0; --k) {
        }
        keystreamUsed = 0;
      }
      out[i] = in[i] ^ keystream[keystreamUsed++];
    }
  }

  void MacOf(uint32_t seq, const BYTE* data, size_t n, BYTE* out) {
    const XeSymPart part{data, static_cast<DWORD>(n)};
    MacOf(seq, Parts{&part, 1}, n, out);
  }
  // The MAC of the first n bytes of the given parts.
  void MacOf(uint32_t seq, const Parts& parts, size_t n, BYTE* out) {
    BYTE s[4];
    PutBe32(s, seq);
    size_t outl = 0;
    bool ok = EVP_MAC_update(hmac.get(), s, 4);
    parts.Each(0, n, [&](const BYTE* p, size_t k, size_t) { ok = ok && EVP_MAC_update(hmac.get(), p, k); });
    if (!ok || !EVP_MAC_final(hmac.get(), out, &outl, mac.len) || !EVP_MAC_init(hmac.get(), nullptr, 0, nullptr))
      FailCrypto("Xe: MAC computation failed");
  }

  // chacha20-poly1305: the nonce is the sequence number; block counter 0
  // gives the Poly1305 key, the payload starts at block counter 1.
  static void ChaChaIv(BYTE iv[16], uint32_t seq, BYTE counter) {
    std::memset(iv, 0, 16);
    iv[0] = counter;
    PutBe32(iv + 12, seq);
  }
  // chacha20-poly1305's length field is XORed with the first 4 bytes of
  // block 0 of K_1's stream for the packet. libcrypto takes as long for a
  // lone block as for sixteen on its wide path, and each packet would also
  // set its nonce into a context first (together ~260 ns against ~110 ns
  // here), so this one block is computed here: the ChaCha20 block function
  // (RFC 8439) with OpenSSH's nonce, the sequence number big-endian in the
  // last word, and counter 0. Only the first word of the output is needed.
  static uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
  static void Quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b; d = Rotl(d ^ a, 16);
    c += d; b = Rotl(b ^ c, 12);
    a += b; d = Rotl(d ^ a, 8);
    c += d; b = Rotl(b ^ c, 7);
  }
  void LengthMask(uint32_t seq, BYTE mask[4]) const {
    uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                      lengthKey[0], lengthKey[1], lengthKey[2], lengthKey[3],
                      lengthKey[4], lengthKey[5], lengthKey[6], lengthKey[7],
                      0, 0, 0, (seq >> 24) | ((seq >> 8) & 0xFF00u) | ((seq << 8) & 0xFF0000u) | (seq << 24)};
    for (int round = 0; round < 10; ++round) {
      Quarter(x[0], x[4], x[8], x[12]);
      Quarter(x[1], x[5], x[9], x[13]);
      Quarter(x[2], x[6], x[10], x[14]);
      Quarter(x[3], x[7], x[11], x[15]);
      Quarter(x[0], x[5], x[10], x[15]);
      Quarter(x[1], x[6], x[11], x[12]);
      Quarter(x[2], x[7], x[8], x[13]);
      Quarter(x[3], x[4], x[9], x[14]);
    }
    const uint32_t w = x[0] + 0x61707865;  // little-endian: the stream's first 4 bytes
    mask[0] = BYTE(w);
    mask[1] = BYTE(w >> 8);
    mask[2] = BYTE(w >> 16);
    mask[3] = BYTE(w >> 24);
    Wipe(x, sizeof x);
  }
  void SetLengthKey(const BYTE key[32]) {
    for (int i = 0; i < 8; ++i)
      lengthKey[i] = uint32_t(key[4 * i]) | (uint32_t(key[4 * i + 1]) << 8) | (uint32_t(key[4 * i + 2]) << 16) |
                     (uint32_t(key[4 * i + 3]) << 24);
  }
  // The length a peek found, for the decryption of the same packet that
  // follows it.
  bool peeked = false;
  uint32_t peekSeq = 0, peekLen = 0;
  BYTE peekEnc[4] = {};
  uint32_t ChaChaLength(uint32_t seq, const BYTE* enc) {
    if (peeked && peekSeq == seq && std::memcmp(peekEnc, enc, 4) == 0) {
      peeked = false;
      return peekLen;
    }
    BYTE plain[4];
    LengthMask(seq, plain);
    for (int i = 0; i < 4; ++i) plain[i] ^= enc[i];
    return Be32(plain);
  }
  // libcrypto computes a lone block (a short input, or the partial block at
  // the end of an input) at about the cost of sixteen blocks on its wide
  // path, which takes inputs of more than 512 bytes. So block 0 (the
  // Poly1305 key) runs as one wide call with the payload's first 15 blocks,
  // and the partial last block with up to 15 whole blocks before it, each
  // through this scratch; it is wiped once the packet is done.
  static constexpr size_t kWide = 1024;
  static constexpr size_t kHead = kWide - 64;
  BYTE wide[kWide] = {};

  // Starts the payload stream of packet seq at block counter 0: that
  // block's first 32 bytes become the Poly1305 key, and the first
  // min(n, kHead) payload bytes are transformed into wide + 64. Returns
  // that count; the stream then stands where the rest of the payload goes
  // on.
  size_t ChaChaStart(uint32_t seq, const BYTE* payload, size_t n) {
    const XeSymPart part{payload, static_cast<DWORD>(n)};
    return ChaChaStart(seq, Parts{&part, 1}, 0, n);
  }
  // The same for the payload at packet offset from of the given parts.
  size_t ChaChaStart(uint32_t seq, const Parts& parts, size_t from, size_t n) {
    BYTE iv[16];
    ChaChaIv(iv, seq, 0);
    if (!EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1))
      FailCrypto("Xe: cipher operation failed");
    const size_t head = n < kHead ? n : kHead;
    std::memset(wide, 0, 64);
    parts.Gather(from, head, wide + 64);
    Update(ctx.get(), wide, wide, kWide);
    std::memcpy(polyKey, wide, 32);
    return head;
  }
  // The payload's bytes after the head, from where ChaChaStart left the
  // stream.
  void ChaChaRest(BYTE* out, const BYTE* in, size_t n) {
    const XeSymPart part{in, static_cast<DWORD>(n)};
    ChaChaRest(out, Parts{&part, 1}, 0, n);
  }
  // The same for the bytes [from, from + n) of the given parts, written to
  // out (the packet's byte from goes to out[0]).
  void ChaChaRest(BYTE* out, const Parts& parts, size_t from, size_t n) {
    const size_t partial = n % 64;
    const size_t whole = n - partial;
    const size_t last = partial ? (whole < kHead ? whole : kHead) + partial : 0;
    const size_t mid = n - last;
    // A part that ends inside the middle, off a block boundary, costs one
    // lone block; the encoder's parts end there only where the data ends.
    parts.Each(from, from + mid,
               [&](const BYTE* p, size_t k, size_t off) { Update(ctx.get(), out + (off - from), p, k); });
    if (!last) return;
    parts.Gather(from + mid, last, wide);
    Update(ctx.get(), wide, wide, kWide);
    std::memcpy(out + mid, wide, last);
  }
  // Poly1305 over the whole packet in one call: libcrypto's vector code
  // takes a long input at once, while a short first piece (the length
  // field alone) leaves the rest on a slower path.
  void ChaChaTag(const BYTE* data, size_t n, BYTE tag[16]) {
    size_t outl = 0;
    bool ok = EVP_MAC_init(polyCtx.get(), polyKey, 32, nullptr) &&
              EVP_MAC_update(polyCtx.get(), data, n) && EVP_MAC_final(polyCtx.get(), tag, &outl, 16);
    Wipe(polyKey, sizeof polyKey);
    if (!ok) FailCrypto("Xe: Poly1305 failed");
  }

  void GcmNext() {
    // The invocation counter (last 8 bytes of the nonce) counts packets.
    for (int k = 11; k >= 4 && ++gcmIv[k] == 0; --k) {
    }
  }

  // Length field of an encrypted first block, without changing the state.
  uint32_t PeekFirstBlock(const BYTE* first) {
    // The plain block and the keystream stay on the stack only while this
    // runs, on every way out.
    BYTE block[16], ks[16];
    WipeOnExit wipeBlock(block, sizeof block), wipeKs(ks, sizeof ks);
    size_t b = def->block;
    if (def->mode == Mode::Des3Ctr) {
      if (keystreamUsed != 8) Fail(XeErrInvalidArgument, "XeSymMsgPeekLen: not at a packet boundary");
      Update(ecb.get(), ks, ctrBlock, b);
      for (size_t i = 0; i < 4; ++i) block[i] = first[i] ^ ks[i];
    } else {
      BYTE iv[16];
      if (!EVP_CIPHER_CTX_get_updated_iv(ctx.get(), iv, b)) FailCrypto("Xe: cannot read cipher state");
      if (def->mode == Mode::Ctr) {
        Update(ecb.get(), ks, iv, b);
        for (size_t i = 0; i < 4; ++i) block[i] = first[i] ^ ks[i];
      } else {  // CBC: decrypt the block and chain with the previous ciphertext
        Update(ecb.get(), block, first, b);
        for (size_t i = 0; i < 4; ++i) block[i] ^= iv[i];
      }
    }
    return Be32(block);
  }
};

void NeedPacketCipher(SymObj* s, const char* what, bool wantDecrypt) {
  if (!s->def->packet) Fail(XeErrInvalidArgument, std::string(what) + ": not a packet cipher");
  if (s->decrypt != wantDecrypt)
    Fail(XeErrInvalidArgument, std::string(what) + ": the context has the other direction");
}

// Checks the framing, then encrypts and authenticates the packet the parts
// make up (length field first) into out. Out may be the packet itself when
// it is one part, else it overlaps no part.
void EncryptPacket(SymObj* s, DWORD seq, const Parts& parts, DWORD length, BYTE* out, DWORD* outLen,
                   const char* what) {
  NeedPacketCipher(s, what, false);
  NeedOut(outLen, what);
  const CipherDef& c = *s->def;
  bool aead = IsAead(c);
  DWORD tagLen = aead ? kAeadTag : s->mac.len;
  bool lenOutside = aead || s->mac.etm;
  // The length field as a copy: in place, out overwrites it first.
  BYTE lenField[4] = {};
  if (length >= 4) parts.Gather(0, 4, lenField);
  if (length < 5 || Be32(lenField) != length - 4)
    Fail(XeErrInvalidArgument, std::string(what) + ": the length field does not match the packet");
  if ((lenOutside ? length - 4 : length) % c.block)
    Fail(XeErrInvalidArgument, std::string(what) + ": the packet is not aligned to the block size");
  if (static_cast<uint64_t>(*outLen) < static_cast<uint64_t>(length) + tagLen)
    Fail(XeErrBufferTooSmall, std::string(what) + ": output buffer too small");
  NeedOut(out, what);
  // Whatever plaintext this call writes to out (a block cipher's packet
  // joined there first) is wiped unless the packet gets encrypted.
  WipeOnExit wipeOut(out, length);

  switch (c.mode) {
    case Mode::ChaCha: {
      s->LengthMask(seq, out);
      for (int i = 0; i < 4; ++i) out[i] ^= lenField[i];
      WipeOnExit wipeWide(s->wide, sizeof s->wide);
      const size_t head = s->ChaChaStart(seq, parts, 4, length - 4);
      std::memcpy(out + 4, s->wide + 64, head);
      s->ChaChaRest(out + 4 + head, parts, 4 + head, length - 4 - head);
      s->ChaChaTag(out, length, out + length);
      break;
    }
    case Mode::Gcm: {
      int outl = 0;
      std::memcpy(out, lenField, 4);
      if (!EVP_CipherInit_ex(s->ctx.get(), nullptr, nullptr, nullptr, s->gcmIv, 1) ||
          !EVP_CipherUpdate(s->ctx.get(), nullptr, &outl, lenField, 4))
        FailCrypto(std::string(what) + ": cipher failed");
      parts.Each(4, length, [&](const BYTE* p, size_t k, size_t off) { Update(s->ctx.get(), out + off, p, k); });
      if (!EVP_CipherFinal_ex(s->ctx.get(), out + length, &outl) ||
          !EVP_CIPHER_CTX_ctrl(s->ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTag, out + length))
        FailCrypto(std::string(what) + ": cipher failed");
      s->GcmNext();
      break;
    }
    default: {
      // CBC takes whole blocks per call: its packet is joined in out first
      // and encrypted there.
      XeSymPart joined{out, length};
      const Parts* src = &parts;
      Parts inOut{&joined, 1};
      if (c.mode == Mode::Cbc && parts.count > 1) {
        parts.Gather(0, length, out);
        src = &inOut;
      }
      if (s->mac.etm) {
        std::memcpy(out, lenField, 4);
        src->Each(4, length, [&](const BYTE* p, size_t k, size_t off) { s->Transform(out + off, p, k); });
        s->MacOf(seq, out, length, out + length);
      } else {
        // Encrypt-and-MAC: the MAC covers the plaintext packet.
        if (s->hmac) s->MacOf(seq, *src, length, out + length);
        src->Each(0, length, [&](const BYTE* p, size_t k, size_t off) { s->Transform(out + off, p, k); });
      }
    }
  }
  wipeOut.Keep();
  *outLen = length + tagLen;
}

}  // namespace
}  // namespace xe

using namespace xe;

extern "C" {

XE_EXPORT XeResult XeSymEnum(WCHAR** names) {
  return Guard([&] {
    NeedOut(names, "XeSymEnum");
    PutText(names, NameList(kCiphers, [](const CipherDef& c) { return c.packet ? c.name : nullptr; }));
  });
}

XE_EXPORT XeResult XeSymInfo(const WCHAR* cipher, const WCHAR* mac, XeSymInfoData* info) {
  return Guard([&] {
    NeedOut(info, "XeSymInfo");
    std::string c = NameArg(cipher, "XeSymInfo");
    std::string m = NameArg(mac, "XeSymInfo");
    const CipherDef* def = FindByName(kCiphers, c);
    if (!def) Fail(XeErrInvalidArgument, "XeSymInfo: unsupported cipher: " + c);
    *info = InfoOf(*def, ResolveMac(*def, m, "XeSymInfo"));
  });
}

XE_EXPORT XeResult XeSymInit(XeHandle* sym, const WCHAR* cipher, const WCHAR* mac, BYTE decrypt,
                             const BYTE* key, DWORD keyLen, const BYTE* iv, DWORD ivLen,
                             const BYTE* macKey, DWORD macKeyLen) {
  return Guard([&] {
    NeedInit();
    NeedOut(sym, "XeSymInit");
    NeedIn(key, keyLen, "XeSymInit");
    NeedIn(iv, ivLen, "XeSymInit");
    NeedIn(macKey, macKeyLen, "XeSymInit");
    std::string c = NameArg(cipher, "XeSymInit");
    std::string m = NameArg(mac, "XeSymInit");
    const CipherDef* def = FindByName(kCiphers, c);
    if (!def) Fail(XeErrInvalidArgument, "XeSymInit: unsupported cipher: " + c);
    MacUse ms = ResolveMac(*def, m, "XeSymInit");
    if (keyLen != def->keyLen) Fail(XeErrInvalidArgument, "XeSymInit: wrong key length for " + c);
    if (ivLen != def->ivLen) Fail(XeErrInvalidArgument, "XeSymInit: wrong IV length for " + c);
    if (macKeyLen != ms.keyLen) Fail(XeErrInvalidArgument, "XeSymInit: wrong MAC key length for " + m);

    auto s = std::make_unique<SymObj>();
    s->def = def;
    s->mac = ms;
    s->decrypt = decrypt != 0;
    int enc = s->decrypt ? 0 : 1;
    switch (def->mode) {
      case Mode::ChaCha: {
        BYTE zero[16] = {};
        // OpenSSH's key layout: the first 32 bytes key the payload and the
        // Poly1305 key, the second 32 bytes key the length field.
        s->ctx = NewCipherCtx("ChaCha20", key, zero, 1);
        s->SetLengthKey(key + 32);
        s->poly = FetchMac("POLY1305");
        s->polyCtx.reset(EVP_MAC_CTX_new(s->poly));
        if (!s->polyCtx) FailCrypto("XeSymInit: cannot create Poly1305 context");
        break;
      }
      case Mode::Gcm:
        s->ctx = NewCipherCtx(def->evpName, key, nullptr, enc);
        std::memcpy(s->gcmIv, iv, 12);
        break;
      case Mode::Des3Ctr:
        s->ecb = NewCipherCtx(def->evpName, key, nullptr, 1);
        std::memcpy(s->ctrBlock, iv, 8);
        break;
      case Mode::Ctr:
        s->ctx = NewCipherCtx(def->evpName, key, iv, enc);
        s->ecb = NewCipherCtx(def->ecbName, key, nullptr, 1);
        break;
      case Mode::Cbc:
        s->ctx = NewCipherCtx(def->evpName, key, iv, enc);
        // Decryption peeks at the first block of a packet with the raw
        // block cipher.
        if (s->decrypt) s->ecb = NewCipherCtx(def->ecbName, key, nullptr, 0);
        break;
      case Mode::Cfb:
        s->ctx = NewCipherCtx(def->evpName, key, iv, enc);
        break;
    }
    if (ms.digest) s->hmac = NewHmac(ms.digest, macKey, macKeyLen);
    *sym = s.release();
  });
}

XE_EXPORT XeResult XeSymFree(XeHandle sym) {
  return Guard([&] { delete HandleOf<SymObj>(sym, "XeSymFree"); });
}

XE_EXPORT XeResult XeSymProcess(XeHandle sym, const BYTE* in, DWORD length, BYTE* out) {
  return Guard([&] {
    auto* s = HandleOf<SymObj>(sym, "XeSymProcess");
    if (IsAead(*s->def)) Fail(XeErrInvalidArgument, "XeSymProcess: not available for authenticated ciphers");
    NeedIn(in, length, "XeSymProcess");
    if (length) NeedOut(out, "XeSymProcess");
    s->Transform(out, in, length);
  });
}

XE_EXPORT XeResult XeSymProcessInPlace(XeHandle sym, BYTE* buffer, DWORD length) {
  return Guard([&] {
    auto* s = HandleOf<SymObj>(sym, "XeSymProcessInPlace");
    if (IsAead(*s->def))
      Fail(XeErrInvalidArgument, "XeSymProcessInPlace: not available for authenticated ciphers");
    NeedIn(buffer, length, "XeSymProcessInPlace");
    s->Transform(buffer, buffer, length);
  });
}

XE_EXPORT XeResult XeSymMsgEncrypt(XeHandle sym, DWORD seq, const BYTE* packet, DWORD length, BYTE* out,
                                   DWORD* outLen) {
  return Guard([&] {
    auto* s = HandleOf<SymObj>(sym, "XeSymMsgEncrypt");
    NeedIn(packet, length, "XeSymMsgEncrypt");
    const XeSymPart part{packet, length};
    EncryptPacket(s, seq, Parts{&part, 1}, length, out, outLen, "XeSymMsgEncrypt");
  });
}

XE_EXPORT XeResult XeSymMsgEncryptParts(XeHandle sym, DWORD seq, const XeSymPart* parts, DWORD count,
                                        BYTE* out, DWORD* outLen) {
  return Guard([&] {
    auto* s = HandleOf<SymObj>(sym, "XeSymMsgEncryptParts");
    NeedIn(parts, count, "XeSymMsgEncryptParts");
    uint64_t length = 0;
    for (DWORD i = 0; i < count; ++i) {
      NeedIn(parts[i].data, parts[i].length, "XeSymMsgEncryptParts");
      length += parts[i].length;
    }
    if (length > 0xFFFFFFFFu) Fail(XeErrInvalidArgument, "XeSymMsgEncryptParts: the packet is too long");
    EncryptPacket(s, seq, Parts{parts, count}, static_cast<DWORD>(length), out, outLen, "XeSymMsgEncryptParts");
  });
}

XE_EXPORT XeResult XeSymMsgPeekLen(XeHandle sym, DWORD seq, const BYTE* first, DWORD length,
                                   DWORD* packetLen) {
  return Guard([&] {
    auto* s = HandleOf<SymObj>(sym, "XeSymMsgPeekLen");
    NeedPacketCipher(s, "XeSymMsgPeekLen", true);
    NeedOut(packetLen, "XeSymMsgPeekLen");
    NeedIn(first, length, "XeSymMsgPeekLen");
    const CipherDef& c = *s->def;
    DWORD need = InfoOf(c, s->mac).peekLength;
    if (length < need) Fail(XeErrInvalidArgument, "XeSymMsgPeekLen: too few bytes to read the length");
    if (c.mode == Mode::ChaCha) {
      s->peeked = false;
      *packetLen = s->ChaChaLength(seq, first);
      s->peeked = true;
      s->peekSeq = seq;
      s->peekLen = *packetLen;
      std::memcpy(s->peekEnc, first, 4);
    }
    else if (IsAead(c) || s->mac.etm)
      *packetLen = Be32(first);
    else
      *packetLen = s->PeekFirstBlock(first);
  });
}

XE_EXPORT XeResult XeSymMsgDecrypt(XeHandle sym, DWORD seq, const BYTE* packet, DWORD length, BYTE* valid,
                                   BYTE* out, DWORD* outLen) {
  return Guard([&] {
    auto* s = HandleOf<SymObj>(sym, "XeSymMsgDecrypt");
    NeedPacketCipher(s, "XeSymMsgDecrypt", true);
    NeedIn(packet, length, "XeSymMsgDecrypt");
    NeedOut(valid, "XeSymMsgDecrypt");
    NeedOut(outLen, "XeSymMsgDecrypt");
    const CipherDef& c = *s->def;
    bool aead = IsAead(c);
    DWORD tagLen = aead ? kAeadTag : s->mac.len;
    bool lenOutside = aead || s->mac.etm;
    if (length < tagLen + 5)
      Fail(XeErrInvalidDataFormat, "XeSymMsgDecrypt: the packet is too short");
    DWORD n = length - tagLen;  // length field and body
    if ((lenOutside ? n - 4 : n) % c.block)
      Fail(XeErrInvalidDataFormat, "XeSymMsgDecrypt: the packet is not aligned to the block size");
    if (*outLen < n) Fail(XeErrBufferTooSmall, "XeSymMsgDecrypt: output buffer too small");
    NeedOut(out, "XeSymMsgDecrypt");
    const BYTE* tag = packet + n;
    BYTE calc[64];
    WipeOnExit wipeCalc(calc, sizeof calc);
    // Whatever this call wrote to the output is wiped unless the packet
    // proves authentic: also when a library call fails half-way, after
    // plaintext was written.
    WipeOnExit wipeOut(out, n);
    bool ok = false;

    switch (c.mode) {
      case Mode::ChaCha: {
        uint32_t len = s->ChaChaLength(seq, packet);
        WipeOnExit wipeWide(s->wide, sizeof s->wide);
        const size_t head = s->ChaChaStart(seq, packet + 4, n - 4);
        s->ChaChaTag(packet, n, calc);
        ok = len == n - 4 && EqualCt(calc, tag, kAeadTag);
        if (ok) {
          PutBe32(out, len);
          // The head's plaintext goes out only now that the packet proved
          // authentic; the rest is decrypted after it.
          std::memcpy(out + 4, s->wide + 64, head);
          s->ChaChaRest(out + 4 + head, packet + 4 + head, n - 4 - head);
        }
        break;
      }
      case Mode::Gcm: {
        int outl = 0;
        if (Be32(packet) != n - 4) {
          s->GcmNext();
          break;
        }
        if (out != packet) std::memcpy(out, packet, 4);
        if (!EVP_CipherInit_ex(s->ctx.get(), nullptr, nullptr, nullptr, s->gcmIv, 0) ||
            !EVP_CipherUpdate(s->ctx.get(), nullptr, &outl, packet, 4))
          FailCrypto("XeSymMsgDecrypt: cipher failed");
        Update(s->ctx.get(), out + 4, packet + 4, n - 4);
        BYTE t[16];
        std::memcpy(t, tag, 16);
        if (!EVP_CIPHER_CTX_ctrl(s->ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTag, t))
          FailCrypto("XeSymMsgDecrypt: cipher failed");
        ok = EVP_CipherFinal_ex(s->ctx.get(), calc, &outl) == 1;
        s->GcmNext();
        break;
      }
      default:
        if (s->mac.etm) {
          s->MacOf(seq, packet, n, calc);
          ok = EqualCt(calc, tag, tagLen) && Be32(packet) == n - 4;
          if (ok) {
            if (out != packet) std::memcpy(out, packet, 4);
            s->Transform(out + 4, packet + 4, n - 4);
          }
        } else {
          s->Transform(out, packet, n);
          ok = Be32(out) == n - 4;
          if (s->hmac) {
            s->MacOf(seq, out, n, calc);
            ok = EqualCt(calc, tag, tagLen) && ok;
          }
        }
    }
    if (ok) wipeOut.Keep();  // nothing unauthenticated leaves the module
    *valid = ok ? 1 : 0;
    *outLen = ok ? n : 0;
  });
}

}  // extern "C"

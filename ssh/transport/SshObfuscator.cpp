#include "ssh/transport/SshObfuscator.h"

#include "base/CryptBlock.h"
#include "base/WException.h"
#include "base/datavect.h"
#include "crypto/Xe.h"
#include "base/NoCrtAllocFail.h"

namespace {

void PutWord32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

SshObfuscator::SshObfuscator(Direction direction, RefPtrConst<QtCrypt> keyword)
    : m_keyword(static_cast<RefPtrConst<QtCrypt>&&>(keyword)),
      m_direction(direction),
      m_handshakeMade(direction == kServerToClient) {
  // This permutation is a defined start but holds no key: SetSeed has to run before Process.
  for (int i = 0; i < 256; ++i) m_s[i] = static_cast<unsigned char>(i);
}

SshObfuscator::~SshObfuscator() {
  WipeMemory(m_s, sizeof m_s);
  WipeMemory(m_seed, sizeof m_seed);
  m_i = m_j = 0;
}

void SshObfuscator::SetSeed(SeqPtr<unsigned char> seed) {
  if (seed.size() != kSeedSize) throw WLitException(u"SshObfuscator::SetSeed: invalid seed size.");
  for (uint32_t i = 0; i < kSeedSize; ++i) m_seed[i] = seed[i];

  Xe& xe = Xe::InstanceRef();
  RefPtr<Xe::Hash> h = xe.CreateHashUnkeyed(u"sha1");
  h->Update(seed);
  // The first hash always covers 32 bytes: the seed, then up to 16 bytes of
  // the keyword completed with the head of the direction label.
  uint64_t fromKeyword = 0;
  if (m_keyword && !m_keyword->Empty()) {
    datavect<unsigned char> plain;  // wiped when freed
    OpCx cx;
    if (!const_cast<QtCrypt&>(*m_keyword.Get()).TryGetPlainFromCrypt(plain, cx))
      throw CryptBlockError(u"SshObfuscator::SetSeed: failed at decrypting keyword", cx);
    // Keyword bytes beyond the 16th do not enter the key.
    fromKeyword = plain.size() < 16 ? plain.size() : 16;
    h->Update(SeqPtr<unsigned char>(plain.p_, fromKeyword));
  }
  SeqPtr<char> label = Label(m_direction);
  // A 6-byte keyword towards the server is followed by the 10 bytes "client_to_"; without a
  // keyword all 16 label bytes are hashed.
  h->Update(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(label.data()), 16 - fromKeyword));

  unsigned char digest[20];
  h->Digest(digest, sizeof digest);
  // Feeding the digest back 6000 times multiplies the cost of trying out a guessed keyword.
  for (int round = 0; round < 6000; ++round) {
    h->Update(SeqPtr<unsigned char>(digest, sizeof digest));
    h->Digest(digest, sizeof digest);
  }

  // RC4 key schedule with the first 16 bytes of the digest.
  for (int i = 0; i < 256; ++i) m_s[i] = static_cast<unsigned char>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + m_s[i] + digest[i % 16]);
    unsigned char t = m_s[i];
    m_s[i] = m_s[j];
    m_s[j] = t;
  }
  WipeMemory(digest, sizeof digest);
  // Keying again restarts the keystream at its first byte.
  m_i = m_j = 0;
}

RefPtr<QtBytes> SshObfuscator::MakeHandshake() {
  Xe& xe = Xe::InstanceRef();
  unsigned char seed[kSeedSize];
  xe.GenRandomBytes(seed, kSeedSize);
  // The stream must be keyed before Process runs below.
  SetSeed(SeqPtr<unsigned char>(seed, kSeedSize));
  const uint32_t padding = static_cast<uint32_t>(xe.GenRandomUpTo(kMaxPadding));

  RefPtr<QtBytes> out(new QtBytes);
  datavect<unsigned char>& b = out->GetWritable();
  b.resize(kSeedSize + 8 + padding);
  unsigned char* p = b.p_;
  for (uint32_t i = 0; i < kSeedSize; ++i) p[i] = seed[i];
  PutWord32(p + kSeedSize, kMagic);
  PutWord32(p + kSeedSize + 4, padding);
  if (padding) xe.GenRandomBytes(p + kSeedSize + 8, padding);
  // The seed stays in the clear because the receiver needs it to key its own stream. With 100
  // bytes of padding the handshake has 124 bytes, of which 108 pass through the stream; the next
  // packet continues from there.
  Process(p + kSeedSize, 8 + padding);
  m_handshakeMade = true;
  return out;
}

// Since the indexes and the permutation persist, a run of bytes may be split over several calls
// with the same result, but processing a byte twice or skipping one garbles all that follows.
void SshObfuscator::Process(unsigned char* data, uint64_t n) {
  uint8_t i = m_i, j = m_j;
  for (uint64_t k = 0; k < n; ++k) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + m_s[i]);
    unsigned char t = m_s[i];
    m_s[i] = m_s[j];
    m_s[j] = t;
    data[k] ^= m_s[static_cast<uint8_t>(m_s[i] + m_s[j])];
  }
  m_i = i;
  m_j = j;
}

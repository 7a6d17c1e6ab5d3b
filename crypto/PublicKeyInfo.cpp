/*
 * Derives the names, sizes and fingerprints of an SSH public key from its blob and keeps them in a
 * shared, read-only cache. The getters go through GetInfoCache, which builds the cache on first
 * use and publishes it under a small spin lock. The blob comes from the virtual GetPublicKeyBlob,
 * so a class that supplies its own must call ResetInfoCache when it changes. Xe::PkAlgFromPub
 * reads the algorithm name straight from the blob, for keys the module cannot load.
 */
#include "crypto/PublicKeyInfo.h"

#include "base/NumCast.h"
#include "base/WException.h"
#include "crypto/ByteBuffers.h"
#include "crypto/FingerprintEncoders.h"
#include "crypto/Xe.h"
#include "platform/Sync.h"

#include <cstring>

namespace SshKeys {

namespace {

// The digest of the whole blob with a fresh hash of the module.
datavect<unsigned char> DigestOf(Xe& xe, const char16_t* name, const datavect<unsigned char>& blob) {
  RefPtr<Xe::Hash> h = xe.CreateHashUnkeyed(name);
  datavect<unsigned char> d;
  d.resize(h->DigestSize());
  h->Update(ViewOf(blob));
  h->Digest(d.data(), NumCast<DWORD>(d.size()));
  return d;
}

RefPtrConst<PublicKeyInfo::PublicKeyInfoCache> BuildCache(const datavect<unsigned char>& blob, bool algorithmFromBlob) {
  RefPtr<PublicKeyInfo::PublicKeyInfoCache> c(new PublicKeyInfo::PublicKeyInfoCache);
  RefPtr<Xe> xe = Xe::Instance();
  // This branch does not load the key, so key info and bit sizes stay 0 and the signature list
  // empty. The fingerprints below need only the raw bytes and are computed either way.
  if (algorithmFromBlob) {
    c->m_keyAlgorithm = Xe::PkAlgFromPub(ViewOf(blob));
  } else {
    uint64_t info = 0;
    RefPtr<Xe::PkPub> key = xe->CreatePkPub(ViewOf(blob), info);
    c->m_keyInfo = info;
    key->GetAlgs(c->m_keyAlgorithm, c->m_signatureAlgorithms);
    DWORD bits = 0, security = 0;
    key->KeyBits(bits, security);
    c->m_keyBits = bits;
    c->m_effectiveSecurityBits = security;
  }
  c->m_displayName = PublicKeyInfo::DisplayName(c->m_keyAlgorithm.AsSeq());

  datavect<unsigned char> md5 = DigestOf(xe.GetRef(), u"md5", blob);
  HexEncode(ViewOf(md5), c->m_md5Fingerprint, true, 2, ":", false);
  datavect<unsigned char> sha1 = DigestOf(xe.GetRef(), u"sha1", blob);
  BubbleBabbleEncode(ViewOf(sha1), c->m_bubbleBabble);
  datavect<unsigned char> sha256 = DigestOf(xe.GetRef(), u"sha256", blob);
  Base64Encode(ViewOf(sha256), c->m_sha256Fingerprint);
  // A 32-byte digest makes 44 Base64 characters, so the length without padding is fixed.
  c->m_sha256Fingerprint.resize(43);  // drops the single "=" of padding
  return RefPtrConst<PublicKeyInfo::PublicKeyInfoCache>(c.Get());
}

}  // namespace

PublicKeyInfo::PublicKeyInfo(SeqPtr<unsigned char> blob, SeqPtr<WCHAR> comment)
    : m_blob(blob.data(), blob.size()), m_keyComment(comment) {}

PublicKeyInfo::PublicKeyInfo(const PublicKeyInfo& x)
    : PublicKeyInfoInterface(x),
      m_cache(x.Cached()),
      m_blob(x.m_blob),
      m_keyComment(x.m_keyComment),
      m_algorithmFromBlob(x.m_algorithmFromBlob) {}

PublicKeyInfo& PublicKeyInfo::operator=(const PublicKeyInfo& x) {
  if (this == &x) return *this;
  // Taken before this object's lock, so the two locks are not held together and two threads
  // assigning in opposite directions cannot deadlock.
  RefPtrConst<PublicKeyInfoCache> c = x.Cached();
  Lock();
  m_cache = c;
  Unlock();
  m_blob = x.m_blob;
  m_keyComment = x.m_keyComment;
  m_algorithmFromBlob = x.m_algorithmFromBlob;
  return *this;
}

PublicKeyInfo::~PublicKeyInfo() = default;  // the blob and the comment wipe themselves

datavect<unsigned char> PublicKeyInfo::GetPublicKeyBlob() const { return m_blob; }

basic_ncstring<WCHAR> PublicKeyInfo::GetComment() const { return m_keyComment; }

// Not recursive: a thread that locks twice spins forever. GetInfoCache calls GetPublicKeyBlob
// while holding the lock, so an override of that must not use the cached getters.
void PublicKeyInfo::Lock() const {
  uint32_t expected = 0;
  while (!m_cacheLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // A failed exchange stores the value it saw in expected. Without the reset the next try would
    // compare 1 with 1 and take a lock that is already held.
    expected = 0;
    SwitchToThread();
  }
}

void PublicKeyInfo::Unlock() const { m_cacheLock.exchange(0, std::memory_order_release); }

RefPtrConst<PublicKeyInfo::PublicKeyInfoCache> PublicKeyInfo::Cached() const {
  Lock();
  // Copying the pointer under the lock takes a reference before another thread can reset m_cache
  // and free the object.
  RefPtrConst<PublicKeyInfoCache> c = m_cache;
  Unlock();
  return c;
}

RefPtrConst<PublicKeyInfo::PublicKeyInfoCache> PublicKeyInfo::GetInfoCache(uint64_t& keyInfo) const {
  RefPtrConst<PublicKeyInfoCache> result = Cached();
  while (!result) {
    // Computed outside the lock: two threads may both compute, the first
    // to store wins. A blob replaced meanwhile starts the work again.
    datavect<unsigned char> blob = GetPublicKeyBlob();
    RefPtrConst<PublicKeyInfoCache> built = BuildCache(blob, m_algorithmFromBlob != 0);
    Lock();
    if (m_cache) {
      result = m_cache;
    } else if (SameBytes(GetPublicKeyBlob(), blob)) {
      m_cache = built;
      result = built;
    }
    Unlock();
  }
  keyInfo = result.GetRef().m_keyInfo;
  return result;
}

bool PublicKeyInfo::CheckPublicKey(uint64_t& keyInfo) const {
  // The built cache is kept, so getters called afterwards do not load the key again.
  GetInfoCache(keyInfo);
  return true;
}

// Once a cache is set, GetInfoCache no longer looks at the blob, so without this call the old
// key's data would still be shown. Copies keep their own reference to the old cache.
void PublicKeyInfo::ResetInfoCache() {
  Lock();
  m_cache.Reset();
  Unlock();
}

basic_ncstring<WCHAR> PublicKeyInfo::GetInfoString(uint32_t index) const {
  uint64_t info;
  RefPtrConst<PublicKeyInfoCache> c = GetInfoCache(info);
  switch (index) {
    case 0: return c->m_displayName;
    case 1: return c->m_keyAlgorithm;
    case 2: return c->m_signatureAlgorithms;
    default: throw LitInvalidArgument(u"PublicKeyInfo: unknown info string index");
  }
}

std::pair<uint32_t, uint32_t> PublicKeyInfo::GetKeyBits() const {
  uint64_t info;
  RefPtrConst<PublicKeyInfoCache> c = GetInfoCache(info);
  return {c->m_keyBits, c->m_effectiveSecurityBits};
}

basic_ncstring<WCHAR> PublicKeyInfo::GetMd5Fingerprint() const {
  uint64_t info;
  return GetInfoCache(info)->m_md5Fingerprint;
}

basic_ncstring<WCHAR> PublicKeyInfo::GetBubbleBabble() const {
  uint64_t info;
  return GetInfoCache(info)->m_bubbleBabble;
}

basic_ncstring<WCHAR> PublicKeyInfo::GetSha256Fingerprint() const {
  uint64_t info;
  return GetInfoCache(info)->m_sha256Fingerprint;
}

basic_ncstring<WCHAR> PublicKeyInfo::DisplayName(SeqPtr<WCHAR> alg) {
  static const struct {
    const char16_t* alg;
    const char16_t* display;
  } kNames[] = {
      {u"ssh-rsa", u"RSA"},
      {u"ssh-dss", u"DSA"},
      {u"ecdsa-sha2-1.3.132.0.10", u"ECDSA/secp256k1"},
      {u"ecdsa-sha2-nistp256", u"ECDSA/nistp256"},
      {u"ecdsa-sha2-nistp384", u"ECDSA/nistp384"},
      {u"ecdsa-sha2-nistp521", u"ECDSA/nistp521"},
      {u"ssh-ed25519", u"Ed25519"},
  };
  for (const auto& n : kNames)
    if (alg.Equals(SeqPtr<WCHAR>(n.alg))) return basic_ncstring<WCHAR>(n.display);
  // An algorithm missing from the table is shown under its own name.
  return basic_ncstring<WCHAR>(alg);
}

}  // namespace SshKeys

basic_ncstring<WCHAR> Xe::PkAlgFromPub(SeqPtr<unsigned char> blob) {
  basic_ncstring<WCHAR> name;
  if (blob.size() <= 3) return name;
  // The blob starts with a 4-byte big-endian length and then the name: 0, 0, 0, 7 precedes
  // "ssh-rsa".
  uint32_t len = (uint32_t(blob[0]) << 24) | (uint32_t(blob[1]) << 16) | (uint32_t(blob[2]) << 8) | blob[3];
  // A length beyond the blob is cut to the bytes present: 7 announced with 3 following yields 3
  // characters. The name is also capped at 100, and bytes outside printable ASCII become "?".
  uint64_t n = blob.size() - 4 < len ? blob.size() - 4 : len;
  uint64_t m = n < 100 ? n : 100;
  for (uint64_t i = 0; i < m; ++i) {
    unsigned char b = blob[4 + i];
    name.push_back(b >= 32 && b <= 126 ? static_cast<WCHAR>(b) : u'?');
  }
  return name;
}

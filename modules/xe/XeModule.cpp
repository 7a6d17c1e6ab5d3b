// Lifetime, random bytes, implementation options and the shared helpers of
// the cryptography module.
#include "modules/xe/XeInternal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace xe {

namespace {
// Counts the XeInit calls that succeeded and are not yet undone by XeFree. NeedInit refuses work
// while it is zero.
std::atomic<int> g_initCount{0};
// Guards g_propQuery, which PropQuery copies and SetPropQuery replaces, possibly on different
// threads.
std::mutex g_propLock;
std::string g_propQuery;
}  // namespace

[[noreturn]] void Fail(INT kind, std::string text) { throw Failure{kind, std::move(text)}; }

// Appends the newest libcrypto error to the text, if there is one, then empties this thread's
// error queue so that old entries cannot turn up in the message of a later, unrelated failure.
[[noreturn]] void FailCrypto(std::string text) {
  unsigned long e = ERR_peek_last_error();
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw Failure{XeErrGeneral, std::move(text)};
}

XeResult ResultOf(const Failure& f) {
  ERR_clear_error();
  XeResult r{0, {0, 0, 0}, f.kind, nullptr};
  r.message = AllocText(f.text);
  // When there is no memory for the message, the result still carries f.kind and the constant
  // takes the place of the text.
  if (!r.message) r.message = XE_NO_MESSAGE;
  return r;
}

std::string NameArg(const WCHAR* name, const char* what) {
  if (!name) Fail(XeErrInvalidArgument, std::string(what) + ": null name");
  std::string s;
  for (const WCHAR* q = name; *q; ++q) {
    // The size is tested before the append, so a name holds at most 256 characters. All are
    // printable ASCII, which makes the narrowing cast below lossless.
    if (*q < 0x20 || *q > 0x7E || s.size() >= 256)
      Fail(XeErrInvalidArgument, std::string(what) + ": invalid algorithm name");
    s.push_back(static_cast<char>(*q));
  }
  return s;
}

// Returns malloc memory, or null instead of throwing, so that ResultOf can use it while it reports
// a failure. Code that drops the text must release it with free.
WCHAR* AllocText(std::string_view s) {
  auto* t = static_cast<WCHAR*>(std::malloc((s.size() + 1) * sizeof(WCHAR)));
  if (!t) return nullptr;
  // The cast to unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < s.size(); ++i) t[i] = static_cast<unsigned char>(s[i]);
  t[s.size()] = 0;
  return t;
}

void PutText(WCHAR** slot, std::string_view s) {
  WCHAR* t = AllocText(s);
  if (!t) throw std::bad_alloc();
  *slot = t;
}

void NeedOut(const void* p, const char* what) {
  if (!p) Fail(XeErrInvalidArgument, std::string(what) + ": null output pointer");
}

void NeedIn(const void* p, DWORD len, const char* what) {
  if (!p && len) Fail(XeErrInvalidArgument, std::string(what) + ": null input with nonzero length");
}

// On entry *len is the capacity of buffer, on success the size written. If the capacity is too
// small, *len keeps its value and the needed size is not reported. An empty v is accepted with a
// null buffer.
void PutBytes(const std::vector<BYTE>& v, BYTE* buffer, DWORD* len, const char* what) {
  NeedOut(len, what);
  if (*len < v.size()) Fail(XeErrBufferTooSmall, std::string(what) + ": output buffer too small");
  if (!v.empty()) {
    NeedOut(buffer, what);
    std::memcpy(buffer, v.data(), v.size());
  }
  *len = static_cast<DWORD>(v.size());
}

const char* PropQuery() {
  // The query is set rarely (XeWinCng_SetImplPref) and read on every fetch;
  // a thread-local copy keeps the returned pointer valid without a lock.
  thread_local std::string copy;
  std::lock_guard<std::mutex> lk(g_propLock);
  // The returned pointer lasts until the same thread calls PropQuery again, so callers hand it
  // straight to libcrypto and do not keep it.
  copy = g_propQuery;
  return copy.empty() ? nullptr : copy.c_str();
}

void SetPropQuery(std::string q) {
  std::lock_guard<std::mutex> lk(g_propLock);
  g_propQuery = std::move(q);
}

void NeedInit() {
  if (g_initCount.load(std::memory_order_acquire) <= 0)
    Fail(XeErrGeneral, "Xe: the module is not initialised");
}

// Builds a key from the collected parameters. It returns null on failure with the error queue
// emptied, so the caller chooses the error kind and the message.
PkeyPtr PkeyFromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, PropQuery()));
  EVP_PKEY* k = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &k, selection, params) == 1;
  // Reached on success and on failure alike; freeing null is allowed when the conversion itself
  // failed.
  OSSL_PARAM_free(params);
  if (!ok) ERR_clear_error();
  return PkeyPtr(ok ? k : nullptr);
}

EVP_MD* FetchMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, PropQuery());
  if (!md) FailCrypto(std::string("Xe: digest ") + name + " is not available");
  return md;
}

EVP_CIPHER* FetchCipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, PropQuery());
  if (!c) FailCrypto(std::string("Xe: cipher ") + name + " is not available");
  return c;
}

EVP_MAC* FetchMac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, PropQuery());
  if (!m) FailCrypto(std::string("Xe: MAC ") + name + " is not available");
  return m;
}

void SshWriter::U32(uint32_t v) {
  BYTE b[4] = {BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8), BYTE(v)};
  Bytes(b, 4);
}

void SshWriter::Bytes(const void* p, size_t n) {
  auto* b = static_cast<const BYTE*>(p);
  out.insert(out.end(), b, b + n);
}

void SshWriter::Mpint(const BIGNUM* bn) {
  std::vector<BYTE> body = MpintBody(bn);
  String(body.data(), body.size());
}

bool SshReader::U32(uint32_t& v) {
  if (n < 4) return false;
  // SSH numbers are big-endian: 00 00 01 02 gives 258. The casts keep the shift by 24 out of
  // signed arithmetic.
  v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  p += 4;
  n -= 4;
  return true;
}

bool SshReader::String(const BYTE*& s, size_t& len) {
  uint32_t l;
  // U32 has already taken its 4 bytes off n, so l is compared with what really remains. On failure
  // the reader may stand past the length field, so the caller must give up the parse.
  if (!U32(l) || l > n) return false;
  s = p;
  len = l;
  p += l;
  n -= l;
  return true;
}

bool SshReader::String(std::string& s) {
  const BYTE* b;
  size_t l;
  if (!String(b, l)) return false;
  s.assign(reinterpret_cast<const char*>(b), l);
  return true;
}

bool SshReader::Mpint(BnPtr& bn) {
  const BYTE* b;
  size_t l;
  if (!String(b, l)) return false;
  bn = BnFromMpintBody(b, l);
  return bn != nullptr;
}

// The shortest mpint form of a value that is not negative: 0x7F gives 7F, 0x80 gives 00 80, and
// zero gives an empty body.
std::vector<BYTE> MpintBody(const BIGNUM* bn) {
  int n = BN_num_bytes(bn);
  // The spare byte in front stays zero and is the sign byte when one is needed.
  std::vector<BYTE> v(static_cast<size_t>(n) + 1);
  if (n) BN_bn2bin(bn, v.data() + 1);
  // A leading zero byte stays only when the top bit of the value is set.
  if (n == 0 || !(v[1] & 0x80)) v.erase(v.begin());
  return v;
}

// Gives the same form as MpintBody, but from raw big-endian bytes: 00 00 80 becomes 00 80, and
// input of zeros alone becomes empty.
std::vector<BYTE> MpintBodyFromUnsigned(const BYTE* p, size_t n) {
  while (n && *p == 0) ++p, --n;
  std::vector<BYTE> v;
  v.reserve(n + 1);
  if (n && (p[0] & 0x80)) v.push_back(0);
  v.insert(v.end(), p, p + n);
  return v;
}

BnPtr BnFromMpintBody(const BYTE* p, size_t n) {
  if (n && (p[0] & 0x80)) return nullptr;  // negative
  // Bounds the work on a length that the sender chose and keeps the cast to int in range.
  if (n > 16384) return nullptr;
  BnPtr bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
  return bn;
}

bool EqualCt(const BYTE* a, const BYTE* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// Compares whole items: in "rsa-sha2-256,ssh-rsa" the name "ssh-rsa" is found but "rsa" is not.
bool ListHas(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t c = list.find(',');
    std::string_view item = list.substr(0, c);
    if (item == name) return true;
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return false;
}

}  // namespace xe

using namespace xe;

extern "C" {

XE_EXPORT XeResult XeInit(void** initBlock, ULONGLONG* initValue) {
  return Guard([&] {
    NeedOut(initBlock, "XeInit");
    NeedOut(initValue, "XeInit");
    if (!OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr))
      FailCrypto("XeInit: libcrypto initialisation failed");
    // The provider text names the library and the provider that serves the
    // default digest, so that logs show what does the cryptography.
    std::string text = OpenSSL_version(OPENSSL_VERSION);
    EVP_MD* md = FetchMd("SHA2-256");
    const OSSL_PROVIDER* prov = EVP_MD_get0_provider(md);
    text += " (";
    text += prov ? OSSL_PROVIDER_get0_name(prov) : "unknown";
    text += " provider)";
    EVP_MD_free(md);
    ULONGLONG flags = EVP_default_properties_is_fips_enabled(nullptr) ? XE_INIT_FIPS : 0;
    PutText(reinterpret_cast<WCHAR**>(initBlock), text);
    *initValue = flags;
    // Counting comes last, after every step that can fail, so a failed XeInit needs no XeFree.
    g_initCount.fetch_add(1, std::memory_order_acq_rel);
  });
}

XE_EXPORT XeResult XeFree() {
  return Guard([&] {
    int prev = g_initCount.load(std::memory_order_acquire);
    // A failed exchange reloads prev, and the loop ends at zero, so surplus XeFree calls cannot
    // make the count negative.
    while (prev > 0 && !g_initCount.compare_exchange_weak(prev, prev - 1, std::memory_order_acq_rel)) {
    }
  });
}

XE_EXPORT XeResult XeWinCng_AgreeWorkaround(BYTE* normalized) {
  return Guard([&] {
    NeedOut(normalized, "XeWinCng_AgreeWorkaround");
    // XeDhAgree and XeEcdhAgree always return the mpint body themselves.
    *normalized = 1;
  });
}

XE_EXPORT XeResult XeWinCng_SetImplPref(const WCHAR* propertyQuery) {
  return Guard([&] {
    NeedInit();
    if (!propertyQuery) Fail(XeErrInvalidArgument, "XeWinCng_SetImplPref: null text");
    std::string q;
    for (const WCHAR* p = propertyQuery; *p; ++p) {
      if (*p < 0x20 || *p > 0x7E || q.size() > 1024)
        Fail(XeErrInvalidArgument, "XeWinCng_SetImplPref: invalid property query");
      q.push_back(static_cast<char>(*p));
    }
    if (!q.empty()) {
      // Refuse a query that selects no SHA-256 implementation at all: every
      // later fetch would fail.
      EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", q.c_str());
      if (!md) FailCrypto("XeWinCng_SetImplPref: the query selects no implementation");
      EVP_MD_free(md);
    }
    // Stored after all the checks, so a refused query leaves the previous one in force. An empty
    // query makes PropQuery return null again, which selects the default implementations.
    SetPropQuery(std::move(q));
  });
}

XE_EXPORT XeResult XeGenRandomBytes(BYTE* buffer, DWORD count) {
  return Guard([&] {
    NeedInit();
    if (count == 0) return;
    NeedOut(buffer, "XeGenRandomBytes");
    // RAND_bytes takes an int count; larger requests go in pieces.
    while (count) {
      // A count of 0xFFFFFFFF takes three pieces of 0x40000000 bytes and a last one of 0x3FFFFFFF.
      int chunk = count > 0x40000000u ? 0x40000000 : static_cast<int>(count);
      if (RAND_bytes(buffer, chunk) != 1) FailCrypto("XeGenRandomBytes: random generator failed");
      buffer += chunk;
      count -= static_cast<DWORD>(chunk);
    }
  });
}

}  // extern "C"

// Hash and MAC objects. A digest resets the object, so one object serves a
// sequence of computations (with the same key for a MAC).
#include "modules/xe/XeInternal.h"

#include <openssl/core_names.h>

namespace xe {
namespace {

// Pairs the name a caller passes with the name given to libcrypto's fetch. FindByName compares the
// field called name, so a table entry without one would not compile there.
struct HashDef {
  const char* name;
  const char* digest;  // libcrypto's name
};
// In this order: the file-hash check chooses among them by this order.
constexpr HashDef kHashes[] = {
    {"md5", "MD5"},           {"sha1", "SHA1"},         {"sha224", "SHA2-224"},
    {"sha256", "SHA2-256"},   {"sha384", "SHA2-384"},   {"sha512", "SHA2-512"},
};

// Serves both hash families: XeHashUnkeyedInit fills md and mdCtx, XeHashKeyedInit fills macCtx.
// XeHashUpdate and XeHashDigest tell them apart by testing mdCtx, so exactly one of the two
// contexts may be set in a finished object.
struct HashObj : HandleBase {
  static constexpr Tag kTag = Tag::Hash;
  HashObj() : HandleBase(kTag) {}
  ~HashObj() {
    // A keyed object has a null md here, which EVP_MD_free accepts.
    EVP_MD_free(md);
  }
  // Owned, and kept after the start because XeHashDigest needs it to restart mdCtx.
  EVP_MD* md = nullptr;
  MdCtxPtr mdCtx;    // unkeyed
  MacCtxPtr macCtx;  // keyed
  // Digest or MAC length in bytes, set once at creation; XeHashDigest refuses any smaller buffer.
  DWORD size = 0;
};

}  // namespace

// The SSH MACs, in the order the module lists them.
constexpr MacDef kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA2-256", 32, true},
    {"hmac-sha2-512-etm@openssh.com", "SHA2-512", 64, true},
    {"hmac-sha2-256", "SHA2-256", 32, false},
    {"hmac-sha2-512", "SHA2-512", 64, false},
    {"hmac-sha1-etm@openssh.com", "SHA1", 20, true},
    {"hmac-sha1", "SHA1", 20, false},
};

const MacDef* FindMac(std::string_view name) { return FindByName(kMacs, name); }

// An HMAC context under the key, ready for data.
MacCtxPtr NewHmac(const char* digest, const BYTE* key, size_t keyLen) {
  // The context takes its own reference to the algorithm, so the fetched one is released straight
  // away, before the null check, and neither outcome leaks it.
  EVP_MAC* mac = FetchMac("HMAC");
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  if (!ctx) FailCrypto("Xe: cannot create HMAC context");
  // A length of 0 makes libcrypto measure the string itself. The cast only satisfies the
  // constructor's signature; the name is read, not written.
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // For EVP_MAC_init a null key means "keep the key already set", and a new context has none. An
  // empty key is therefore passed as a valid pointer with length 0.
  static const BYTE kEmpty = 0;
  if (!EVP_MAC_init(ctx.get(), keyLen ? key : &kEmpty, keyLen, params))
    FailCrypto("Xe: cannot key HMAC");
  return ctx;
}

}  // namespace xe

using namespace xe;

extern "C" {

XE_EXPORT XeResult XeHashUnkeyedEnum(WCHAR** names) {
  return Guard([&] {
    NeedOut(names, "XeHashUnkeyedEnum");
    PutText(names, NameList(kHashes, [](const HashDef& h) { return h.name; }));
  });
}

XE_EXPORT XeResult XeHashKeyedEnum(WCHAR** names) {
  return Guard([&] {
    NeedOut(names, "XeHashKeyedEnum");
    PutText(names, NameList(kMacs, [](const MacDef& m) { return m.name; }));
  });
}

XE_EXPORT XeResult XeHashUnkeyedInit(XeHandle* hash, const WCHAR* name) {
  return Guard([&] {
    NeedInit();
    NeedOut(hash, "XeHashUnkeyedInit");
    std::string n = NameArg(name, "XeHashUnkeyedInit");
    const HashDef* d = FindByName(kHashes, n);
    if (!d) Fail(XeErrInvalidArgument, "XeHashUnkeyedInit: unsupported hash algorithm: " + n);
    // The unique_ptr owns the half-built object until release, so a failure in a later step frees
    // everything and leaves *hash unwritten.
    auto obj = std::make_unique<HashObj>();
    obj->md = FetchMd(d->digest);
    obj->mdCtx.reset(EVP_MD_CTX_new());
    if (!obj->mdCtx || !EVP_DigestInit_ex2(obj->mdCtx.get(), obj->md, nullptr))
      FailCrypto("XeHashUnkeyedInit: cannot start " + n);
    obj->size = static_cast<DWORD>(EVP_MD_get_size(obj->md));
    *hash = obj.release();
  });
}

// The etm flag has no effect here: "hmac-sha2-256" and its etm variant give the same HMAC
// computation, since the flag concerns packet layout only.
XE_EXPORT XeResult XeHashKeyedInit(XeHandle* hash, const WCHAR* name, const BYTE* key, DWORD keyLen) {
  return Guard([&] {
    NeedInit();
    NeedOut(hash, "XeHashKeyedInit");
    NeedIn(key, keyLen, "XeHashKeyedInit");
    std::string n = NameArg(name, "XeHashKeyedInit");
    const MacDef* m = FindMac(n);
    if (!m) Fail(XeErrInvalidArgument, "XeHashKeyedInit: unsupported MAC algorithm: " + n);
    auto obj = std::make_unique<HashObj>();
    obj->macCtx = NewHmac(m->digest, key, keyLen);
    // Asked of the keyed context, so it follows the digest: 32 for hmac-sha2-256, 20 for
    // hmac-sha1.
    obj->size = static_cast<DWORD>(EVP_MAC_CTX_get_mac_size(obj->macCtx.get()));
    *hash = obj.release();
  });
}

XE_EXPORT XeResult XeHashFree(XeHandle hash) {
  // A null handle is an error here, not a no-op. The cast to HashObj matters because HandleBase
  // has no virtual destructor.
  return Guard([&] { delete HandleOf<HashObj>(hash, "XeHashFree"); });
}

XE_EXPORT XeResult XeHashUpdate(XeHandle hash, const BYTE* data, DWORD length) {
  return Guard([&] {
    auto* h = HandleOf<HashObj>(hash, "XeHashUpdate");
    NeedIn(data, length, "XeHashUpdate");
    if (!length) return;
    int ok = h->mdCtx ? EVP_DigestUpdate(h->mdCtx.get(), data, length)
                      : EVP_MAC_update(h->macCtx.get(), data, length);
    if (!ok) FailCrypto("XeHashUpdate: update failed");
  });
}

XE_EXPORT XeResult XeHashDigestSize(XeHandle hash, DWORD* size) {
  return Guard([&] {
    auto* h = HandleOf<HashObj>(hash, "XeHashDigestSize");
    NeedOut(size, "XeHashDigestSize");
    *size = h->size;
  });
}

XE_EXPORT XeResult XeHashDigest(XeHandle hash, BYTE* buffer, DWORD length) {
  return Guard([&] {
    auto* h = HandleOf<HashObj>(hash, "XeHashDigest");
    // Checked before finalising, so a refused call leaves the running computation intact and can
    // be repeated with a larger buffer. For sha256, a length of 20 fails, while 64 passes and 32
    // bytes are written.
    if (length < h->size) Fail(XeErrBufferTooSmall, "XeHashDigest: output buffer too small");
    NeedOut(buffer, "XeHashDigest");
    if (h->mdCtx) {
      unsigned int n = 0;
      // A finalised context takes no more data until it is initialised again. If that restart
      // fails, the call reports failure although the buffer already holds the digest.
      if (!EVP_DigestFinal_ex(h->mdCtx.get(), buffer, &n) ||
          !EVP_DigestInit_ex2(h->mdCtx.get(), h->md, nullptr))
        FailCrypto("XeHashDigest: digest failed");
    } else {
      size_t n = 0;
      // Re-initialising without a key starts a new MAC under the same key.
      if (!EVP_MAC_final(h->macCtx.get(), buffer, &n, length) ||
          !EVP_MAC_init(h->macCtx.get(), nullptr, 0, nullptr))
        FailCrypto("XeHashDigest: MAC failed");
    }
  });
}

}  // extern "C"

// Helpers shared by the module's entry points: building results, names and
// texts, the module's fetched algorithm objects, SSH wire encoding and the
// guard that turns C++ failures into result records.
#pragma once

#include "modules/xe/XeApi.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace xe {

// A failure inside an entry point, carried to the entry point's guard.
struct Failure {
  INT kind;
  std::string text;
};

[[noreturn]] void Fail(INT kind, std::string text);
// Fails with the text followed by libcrypto's most recent error, and clears
// libcrypto's error queue of this thread.
[[noreturn]] void FailCrypto(std::string text);

inline XeResult Ok() { return XeResult{1, {0, 0, 0}, 0, nullptr}; }
XeResult ResultOf(const Failure& f);

// Runs body, turning Failure, std::bad_alloc and other exceptions into an
// error result. Every entry point runs its work through this.
template <class F>
XeResult Guard(F&& body) noexcept {
  try {
    body();
    return Ok();
  } catch (const Failure& f) {
    return ResultOf(f);
  } catch (const std::bad_alloc&) {
    return ResultOf(Failure{XeErrGeneral, "Xe: out of memory"});
  } catch (...) {
    return ResultOf(Failure{XeErrGeneral, "Xe: unexpected internal failure"});
  }
}

// A UTF-16 name as ASCII; any unit outside printable ASCII fails with
// InvalidArgument (names are ASCII by definition).
std::string NameArg(const WCHAR* name, const char* what);
// An output text: UTF-16 copy of s allocated with malloc, which the caller
// frees with CoTaskMemFree (the C library's free; see XeApi.h).
WCHAR* AllocText(std::string_view s);
// Stores an output text in *slot (which must not be null).
void PutText(WCHAR** slot, std::string_view s);

// Pointer checks for arguments.
void NeedOut(const void* p, const char* what);
void NeedIn(const void* p, DWORD len, const char* what);

// Copies bytes to a caller buffer whose capacity is *len on entry.
void PutBytes(const std::vector<BYTE>& v, BYTE* buffer, DWORD* len, const char* what);

// Wipes memory in a way the compiler does not drop. explicit_bzero is the
// C library's vector memset behind a barrier; OPENSSL_cleanse stores 8
// bytes per step, several times slower for the 1 KiB scratch and the
// per-packet keys wiped on every packet.
inline void Wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// Wipes a buffer when the scope ends, however it ends (for secrets on the
// stack and in caller buffers).
class WipeOnExit {
 public:
  WipeOnExit(void* p, size_t n) : m_p(p), m_n(n) {}
  ~WipeOnExit() { Wipe(m_p, m_n); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // Keeps the buffer (it holds what the caller is to receive).
  void Keep() { m_n = 0; }

 private:
  void* m_p;
  size_t m_n;
};

// A byte vector wiped on destruction (for secrets).
struct SecretBytes : std::vector<BYTE> {
  using std::vector<BYTE>::vector;
  ~SecretBytes() { Wipe(data(), capacity()); }
};

// Owning pointers to libcrypto objects.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_clear_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
struct BldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;

// A key of the libcrypto type from the builder's parameters, or null (with
// libcrypto's error queue cleared) when libcrypto refuses them.
PkeyPtr PkeyFromParams(const char* type, OSSL_PARAM_BLD* bld, int selection);

// The elliptic curves SSH names (RFC 5656): the ECDSA key algorithm and the
// ECDH key exchange of each, in the order the module lists them.
struct EcCurve {
  const char* keyAlg;   // also its only signature algorithm
  const char* kexName;  // the ECDH key exchange over the curve
  const char* sshId;    // curve identifier inside a public-key blob
  const char* group;    // libcrypto group name
  int nid;
  const char* md;       // the signature's digest
  DWORD coordLen;       // bytes of one coordinate (and of an ECDH secret)
};
inline constexpr EcCurve kEcCurves[] = {
    {"ecdsa-sha2-nistp256", "ecdh-sha2-nistp256", "nistp256", "P-256", NID_X9_62_prime256v1, "SHA2-256", 32},
    {"ecdsa-sha2-nistp384", "ecdh-sha2-nistp384", "nistp384", "P-384", NID_secp384r1, "SHA2-384", 48},
    {"ecdsa-sha2-nistp521", "ecdh-sha2-nistp521", "nistp521", "P-521", NID_secp521r1, "SHA2-512", 66},
    {"ecdsa-sha2-1.3.132.0.10", "ecdh-sha2-1.3.132.0.10", "1.3.132.0.10", "secp256k1", NID_secp256k1, "SHA2-256",
     32},
};
// The largest encoded point of these curves (uncompressed form).
inline constexpr size_t kMaxEcPoint = 1 + 2 * 66;

// The comma-separated list of the names that name(entry) gives for the
// entries of a table, skipping null names.
template <class Table, class Name>
std::string NameList(const Table& table, Name name) {
  std::string list;
  for (const auto& entry : table) {
    const char* n = name(entry);
    if (!n) continue;
    if (!list.empty()) list.push_back(',');
    list += n;
  }
  return list;
}
// The entry of a table whose name field equals n, or null.
template <class Table>
auto FindByName(const Table& table, std::string_view n) -> decltype(&*std::begin(table)) {
  for (const auto& entry : table)
    if (n == entry.name) return &entry;
  return nullptr;
}

// The module's property query for fetches (empty: libcrypto's default).
const char* PropQuery();
void SetPropQuery(std::string q);
// Fetches with the module's property query; fails with the given name.
EVP_MD* FetchMd(const char* name);        // caller frees with EVP_MD_free
EVP_CIPHER* FetchCipher(const char* name);  // caller frees with EVP_CIPHER_free
EVP_MAC* FetchMac(const char* name);      // caller frees with EVP_MAC_free
// Fails unless XeInit has run and XeFree has not.
void NeedInit();

// Handles carry a tag so that a handle of the wrong family is refused instead
// of being misread.
enum class Tag : uint32_t { Hash = 0x48415348, PkPub = 0x50554250, PkPriv = 0x50524956,
                            Dh = 0x44484448, Ecdh = 0x45434448, Sym = 0x53594d53 };
struct HandleBase {
  explicit HandleBase(Tag t) : tag(t) {}
  ~HandleBase() { tag = Tag{0}; }
  Tag tag;
};
template <class T>
T* HandleOf(XeHandle h, const char* what) {
  auto* b = static_cast<HandleBase*>(h);
  if (!b || b->tag != T::kTag) Fail(XeErrInvalidArgument, std::string(what) + ": invalid handle");
  return static_cast<T*>(b);
}

// SSH wire encoding.
struct SshWriter {
  std::vector<BYTE> out;
  void U32(uint32_t v);
  void Bytes(const void* p, size_t n);
  void String(const void* p, size_t n) { U32(static_cast<uint32_t>(n)); Bytes(p, n); }
  void String(std::string_view s) { String(s.data(), s.size()); }
  void Mpint(const BIGNUM* bn);
};
struct SshReader {
  const BYTE* p;
  size_t n;
  bool U32(uint32_t& v);
  bool String(const BYTE*& s, size_t& len);
  bool String(std::string& s);
  bool Mpint(BnPtr& bn);  // refuses negative values
  bool AtEnd() const { return n == 0; }
};

// The mpint body of a non-negative integer.
std::vector<BYTE> MpintBody(const BIGNUM* bn);
// The mpint body of an unsigned big-endian integer of any length.
std::vector<BYTE> MpintBodyFromUnsigned(const BYTE* p, size_t n);
// An mpint body (or an unsigned big-endian value with a leading zero) as a
// BIGNUM; negative values are refused (null).
BnPtr BnFromMpintBody(const BYTE* p, size_t n);

// An SSH MAC: HMAC over a digest, as encrypt-and-MAC or encrypt-then-MAC.
// The key is as long as the MAC.
struct MacDef {
  const char* name;
  const char* digest;  // libcrypto's name
  DWORD len;
  bool etm;
};
// The MAC of that name, or null.
const MacDef* FindMac(std::string_view name);
// An HMAC context under the key, ready for data.
MacCtxPtr NewHmac(const char* digest, const BYTE* key, size_t keyLen);

// Constant-time comparison of equal-length byte strings.
bool EqualCt(const BYTE* a, const BYTE* b, size_t n);

// Splits a comma-separated list.
bool ListHas(std::string_view list, std::string_view name);

}  // namespace xe

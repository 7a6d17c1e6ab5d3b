// The cryptography module's exported interface: the result record, the
// cipher information record and the 58 C entry points. The module
// (modules/xe/) implements them; the loader (crypto/Xe.cpp) resolves them by
// name and calls them through pointers of the types declared here.
//
// Conventions shared by every entry point:
// - Each returns an XeResult by value. When `ok` is zero, `message` is a text
//   allocated with CoTaskMemAlloc (the caller frees it with CoTaskMemFree),
//   XE_NO_MESSAGE when there is no text, or null for an empty text.
// - Names are NUL-terminated UTF-16 strings; an empty name is an empty string.
// - Byte strings are a pointer and a 32-bit length. Where a length is passed
//   by pointer it holds the buffer's capacity on entry and the number of bytes
//   written on return.
// - Every output text is allocated with CoTaskMemAlloc and freed by the
//   caller with CoTaskMemFree (platform/ComMem.h), also the texts of failed
//   calls and the block XeInit writes. The module links none of the
//   process's libraries, so it allocates with the C library's malloc; the
//   process's CoTaskMemFree is the C library's free of the same shared C
//   library, so the two match. A module built over another allocator would
//   break this contract.
// - Handles are opaque; each family frees its own. Calls on different
//   handles may run concurrently on different threads; one handle is used by
//   one thread at a time.
// - Integers exchanged in key agreement (DH public values and shared
//   secrets, ECDH shared secrets) are the body of an SSH mpint: big-endian
//   two's complement of minimal length, with a leading zero byte when the top
//   bit is set. Public keys are SSH public-key blobs; signatures are SSH
//   signature blobs (string algorithm name, string signature data).
// - The module's stored form of a private key is PKCS#8 DER.
#pragma once

#include "platform/WinTypes.h"

#if defined(XE_BUILDING_MODULE)
#define XE_EXPORT __attribute__((visibility("default")))
#else
#define XE_EXPORT
#endif

extern "C" {

struct XeResult {
  BYTE ok;
  BYTE reserved[3];
  INT errorKind;
  WCHAR* message;
};
static_assert(sizeof(XeResult) == 16, "XeResult is 16 bytes");

// The "no text" marker of XeResult::message: a pointer whose bits are all ones.
#define XE_NO_MESSAGE (reinterpret_cast<WCHAR*>(~static_cast<UINT_PTR>(0)))

// XeResult::errorKind values.
enum XeErrorKind : INT {
  XeErrGeneral = 0,
  XeErrInvalidArgument = 1,
  XeErrInvalidDataFormat = 2,
  XeErrBufferTooSmall = 3,
};

// What the module reports about one cipher combined with one MAC.
struct XeSymInfoData {
  BYTE authenticated;  // the cipher authenticates packets itself (AEAD)
  BYTE lengthOutside;  // the 4-byte length field is not part of the aligned, encrypted body
  BYTE reserved[2];
  DWORD keyLength;     // bytes of cipher key to derive
  DWORD ivLength;      // bytes of IV to derive; 0: none
  DWORD macKeyLength;  // bytes of MAC key to derive; 0: none
  DWORD macLength;     // bytes of MAC or tag after each packet
  DWORD peekLength;    // leading bytes XeSymMsgPeekLen needs
  DWORD blockSize;     // packets are padded to a multiple of this
};
static_assert(sizeof(XeSymInfoData) == 28, "XeSymInfoData is 28 bytes");

// XeInit's value output: bit flags.
// XE_INIT_FIPS: the module runs with libcrypto restricted to FIPS-approved
// implementations.
#define XE_INIT_FIPS 0x1ull

typedef void* XeHandle;

// Entry points. The XE_ENTRY_POINTS list below names them in resolution order.
#define XE_DECLARE(name, params) \
  typedef XeResult(*name##_t) params; \
  XE_EXPORT XeResult name params;

// Lifetime. XeInit writes a provider text (UTF-16, CoTaskMemAlloc) to
// *initBlock and XE_INIT_* flags to *initValue.
XE_DECLARE(XeInit, (void** initBlock, ULONGLONG* initValue))
XE_DECLARE(XeFree, ())

// Implementation options. There is one implementation of each family here,
// libcrypto, selected through its property queries.
// AgreeWorkaround: *normalized is set to 1 when agreement outputs are already
// normalised to the SSH mpint body (leading zeros removed, sign byte added),
// so that no caller-side correction is needed.
XE_DECLARE(XeWinCng_AgreeWorkaround, (BYTE* normalized))
// SetImplPref: a libcrypto property query (such as "provider=default") that
// objects created afterwards are fetched with; an empty text clears it.
XE_DECLARE(XeWinCng_SetImplPref, (const WCHAR* propertyQuery))
// PkImplInEffect and EcdhImplInEffect: the name of the libcrypto provider that
// holds a public key's or an ECDH key pair's material.
XE_DECLARE(XeWinCng_PkImplInEffect, (XeHandle pkPub, WCHAR** providerName))
XE_DECLARE(XeWinCng_EcdhImplInEffect, (XeHandle ecdh, WCHAR** providerName))

// Random.
XE_DECLARE(XeGenRandomBytes, (BYTE* buffer, DWORD count))

// Public-key algorithms and private keys.
XE_DECLARE(XePkEnum, (WCHAR** keyAlgs, WCHAR** sigAlgs))
// Generates a key of a key algorithm ("ssh-rsa", "ssh-dss",
// "ecdsa-sha2-nistp256", ..., "ssh-ed25519"); bits matters for RSA only
// (0: 3072).
XE_DECLARE(XePkPrivGenerate, (XeHandle* priv, const WCHAR* keyAlg, DWORD bits))
XE_DECLARE(XePkPrivInit, (XeHandle* priv, const WCHAR* keyAlg, const BYTE* stored, DWORD storedLen,
                          ULONGLONG* info))
XE_DECLARE(XePkPrivFree, (XeHandle priv))
XE_DECLARE(XePkPrivAlgs, (XeHandle priv, WCHAR** keyAlg, WCHAR** sigAlgs))
XE_DECLARE(XePkPrivKeyBits, (XeHandle priv, DWORD* keyBits, DWORD* securityBits))
XE_DECLARE(XePkPrivStoredSize, (XeHandle priv, DWORD* size))
XE_DECLARE(XePkPrivStore, (XeHandle priv, BYTE* buffer, DWORD* length))
XE_DECLARE(XePkPrivMitigateSigTiming, (XeHandle priv, BYTE* mitigate))
XE_DECLARE(XePkPrivSigSize, (XeHandle priv, const WCHAR* sigAlg, DWORD* size))
XE_DECLARE(XePkPrivSign, (XeHandle priv, const WCHAR* sigAlg, const BYTE* data, DWORD dataLen,
                          BYTE* sig, DWORD* sigLen))

// Public keys. The info value of XePkPubInit and XePkPrivInit holds the key
// size in bits in its low 32 bits and the effective security in bits in its
// high 32 bits.
XE_DECLARE(XePkPubInit, (XeHandle* pub, const BYTE* blob, DWORD blobLen, ULONGLONG* info))
XE_DECLARE(XePkPubFromPriv, (XeHandle* pub, XeHandle priv))
XE_DECLARE(XePkPubFree, (XeHandle pub))
XE_DECLARE(XePkPubAlgs, (XeHandle pub, WCHAR** keyAlg, WCHAR** sigAlgs))
XE_DECLARE(XePkPubKeyBits, (XeHandle pub, DWORD* keyBits, DWORD* securityBits))
XE_DECLARE(XePkPubStoredSize, (XeHandle pub, DWORD* size))
XE_DECLARE(XePkPubStore, (XeHandle pub, BYTE* buffer, DWORD* length))
XE_DECLARE(XePkPubVerify, (XeHandle pub, const WCHAR* sigAlg, const BYTE* data, DWORD dataLen,
                           const BYTE* sig, DWORD sigLen, BYTE* valid))

// Finite-field Diffie-Hellman over a given group (p and g as mpint bodies).
XE_DECLARE(XeDhInit, (XeHandle* dh, const BYTE* p, DWORD pLen, const BYTE* g, DWORD gLen))
XE_DECLARE(XeDhFree, (XeHandle dh))
XE_DECLARE(XeDhModulusBits, (XeHandle dh, DWORD* bits))
XE_DECLARE(XeDhPubStoredSize, (XeHandle dh, DWORD* size))
XE_DECLARE(XeDhPubStore, (XeHandle dh, BYTE* buffer, DWORD* length))
XE_DECLARE(XeDhAgreedSize, (XeHandle dh, DWORD* size))
// A peer value that is not acceptable gives success 0 and a text in *addInfo.
XE_DECLARE(XeDhAgree, (XeHandle dh, BYTE* success, WCHAR** addInfo, BYTE* secret, DWORD* secretLen,
                       const BYTE* peer, DWORD peerLen))

// Elliptic-curve Diffie-Hellman by key-exchange name.
XE_DECLARE(XeEcdhEnum, (WCHAR** names))
XE_DECLARE(XeEcdhInit, (XeHandle* ecdh, const WCHAR* kexName))
XE_DECLARE(XeEcdhFree, (XeHandle ecdh))
XE_DECLARE(XeEcdhPubStoredSize, (XeHandle ecdh, DWORD* size))
XE_DECLARE(XeEcdhPubStore, (XeHandle ecdh, BYTE* buffer, DWORD* length))
XE_DECLARE(XeEcdhAgreedSize, (XeHandle ecdh, DWORD* size))
XE_DECLARE(XeEcdhAgree, (XeHandle ecdh, BYTE* success, WCHAR** addInfo, BYTE* secret,
                         DWORD* secretLen, const BYTE* peer, DWORD peerLen))

// Hashes and MACs.
XE_DECLARE(XeHashUnkeyedEnum, (WCHAR** names))
XE_DECLARE(XeHashKeyedEnum, (WCHAR** names))
XE_DECLARE(XeHashUnkeyedInit, (XeHandle* hash, const WCHAR* name))
XE_DECLARE(XeHashKeyedInit, (XeHandle* hash, const WCHAR* name, const BYTE* key, DWORD keyLen))
XE_DECLARE(XeHashFree, (XeHandle hash))
XE_DECLARE(XeHashUpdate, (XeHandle hash, const BYTE* data, DWORD length))
XE_DECLARE(XeHashDigestSize, (XeHandle hash, DWORD* size))
XE_DECLARE(XeHashDigest, (XeHandle hash, BYTE* buffer, DWORD length))

// Symmetric ciphers and SSH binary packets. XeSymMsgEncrypt and
// XeSymMsgDecrypt also work in place: out may be packet itself (for
// XeSymMsgEncrypt the buffer then has room for the tag or MAC after the
// packet), but may not overlap it otherwise.
XE_DECLARE(XeSymEnum, (WCHAR** names))
XE_DECLARE(XeSymInfo, (const WCHAR* cipher, const WCHAR* mac, XeSymInfoData* info))
XE_DECLARE(XeSymInit, (XeHandle* sym, const WCHAR* cipher, const WCHAR* mac, BYTE decrypt,
                       const BYTE* key, DWORD keyLen, const BYTE* iv, DWORD ivLen,
                       const BYTE* macKey, DWORD macKeyLen))
XE_DECLARE(XeSymFree, (XeHandle sym))
XE_DECLARE(XeSymProcess, (XeHandle sym, const BYTE* in, DWORD length, BYTE* out))
XE_DECLARE(XeSymProcessInPlace, (XeHandle sym, BYTE* buffer, DWORD length))
XE_DECLARE(XeSymMsgEncrypt, (XeHandle sym, DWORD seq, const BYTE* packet, DWORD length, BYTE* out,
                             DWORD* outLen))
XE_DECLARE(XeSymMsgPeekLen, (XeHandle sym, DWORD seq, const BYTE* first, DWORD length,
                             DWORD* packetLen))
XE_DECLARE(XeSymMsgDecrypt, (XeHandle sym, DWORD seq, const BYTE* packet, DWORD length,
                             BYTE* valid, BYTE* out, DWORD* outLen))
// The same as XeSymMsgEncrypt for a packet given as consecutive parts (its
// header, the message data where it lies, the padding): the parts are read
// where they are and the protected packet is written to out, which must
// overlap none of them. Optional: a caller without it joins the parts and
// calls XeSymMsgEncrypt.
struct XeSymPart {
  const BYTE* data;
  DWORD length;
};
XE_DECLARE(XeSymMsgEncryptParts, (XeHandle sym, DWORD seq, const XeSymPart* parts, DWORD count,
                                  BYTE* out, DWORD* outLen))

#undef XE_DECLARE

}  // extern "C"

// X(name, required) for every entry point, in resolution order.
#define XE_ENTRY_POINTS(X)                                                        \
  X(XeInit, true) X(XeFree, true)                                                 \
  X(XeWinCng_AgreeWorkaround, false) X(XeWinCng_SetImplPref, false)               \
  X(XeWinCng_PkImplInEffect, false) X(XeWinCng_EcdhImplInEffect, false)           \
  X(XeGenRandomBytes, true)                                                       \
  X(XePkEnum, true) X(XePkPrivGenerate, true) X(XePkPrivInit, true)               \
  X(XePkPrivFree, true) X(XePkPrivAlgs, true) X(XePkPrivKeyBits, true)            \
  X(XePkPrivStoredSize, true) X(XePkPrivStore, true)                              \
  X(XePkPrivMitigateSigTiming, true) X(XePkPrivSigSize, true) X(XePkPrivSign, true) \
  X(XePkPubInit, true) X(XePkPubFromPriv, true) X(XePkPubFree, true)              \
  X(XePkPubAlgs, true) X(XePkPubKeyBits, true) X(XePkPubStoredSize, true)         \
  X(XePkPubStore, true) X(XePkPubVerify, true)                                    \
  X(XeDhInit, true) X(XeDhFree, true) X(XeDhModulusBits, true)                    \
  X(XeDhPubStoredSize, true) X(XeDhPubStore, true) X(XeDhAgreedSize, true)        \
  X(XeDhAgree, true)                                                              \
  X(XeEcdhEnum, true) X(XeEcdhInit, true) X(XeEcdhFree, true)                     \
  X(XeEcdhPubStoredSize, true) X(XeEcdhPubStore, true) X(XeEcdhAgreedSize, true)  \
  X(XeEcdhAgree, true)                                                            \
  X(XeHashUnkeyedEnum, true) X(XeHashKeyedEnum, true) X(XeHashUnkeyedInit, true)  \
  X(XeHashKeyedInit, true) X(XeHashFree, true) X(XeHashUpdate, true)              \
  X(XeHashDigestSize, true) X(XeHashDigest, true)                                 \
  X(XeSymEnum, true) X(XeSymInfo, true) X(XeSymInit, true) X(XeSymFree, true)     \
  X(XeSymProcess, true) X(XeSymProcessInPlace, true) X(XeSymMsgEncrypt, true)     \
  X(XeSymMsgPeekLen, true) X(XeSymMsgDecrypt, true)                             \
  X(XeSymMsgEncryptParts, false)


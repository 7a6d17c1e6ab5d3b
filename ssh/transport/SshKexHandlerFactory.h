// The factories through which the transport gets a key-exchange handler for
// the negotiated key-exchange name, and the helpers that every family of
// handlers shares to name its hash and its list of names.
#pragma once

#include <cstdint>

#include "base/OwnPtr.h"
#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

class StrellSshKexHandler;

// The group sizes in bits that a group exchange asks the server for.
struct GexParams {
  uint32_t m_min = 2047;
  uint32_t m_preferred = 3072;
  uint32_t m_max = 4096;
};

class SshKexHandlerFactory : public virtual RefCountable {
 public:
  // 1 for the client side, 2 for the server side.
  virtual int32_t ProtocolSide() const = 0;
  // The key-exchange names served, comma-separated, in preference order.
  virtual SeqPtr<WCHAR> KexName() const = 0;
  // Whether the factory may serve a key exchange other than the first.
  virtual bool IsUsable() const = 0;
  // Whether the exchange authenticates the server without a host key, so
  // that the host-key algorithm "null" may be offered and negotiated.
  virtual bool AllowsNullHostKey() const = 0;
  // A new handler for one negotiated name.
  virtual OwnPtr<StrellSshKexHandler> CreateHandler(SeqPtr<WCHAR> kexName) = 0;
};

// The ECDH factory's list: when exactly one of "curve25519-sha256" and
// "curve25519-sha256@libssh.org" is in it, the other is appended; then only
// the names that supported holds stay, in the list's order.
basic_ncstring<WCHAR> AddCurve25519Alias(SeqPtr<WCHAR> names, SeqPtr<WCHAR> supported);
// The same against the cryptography module's list of ECDH names.
basic_ncstring<WCHAR> AddCurve25519Alias(SeqPtr<WCHAR> names);

// The hash of a key exchange by its family's rule ("sha1", "sha256",
// "sha384" or "sha512"); empty when a Diffie-Hellman or GSS name carries
// none of the hash parts.
SeqPtr<WCHAR> DhKexHashName(SeqPtr<WCHAR> kexName);
SeqPtr<WCHAR> GssKexHashName(SeqPtr<WCHAR> kexName);
SeqPtr<WCHAR> EcdhKexHashName(SeqPtr<WCHAR> kexName);
// The two Diffie-Hellman group-exchange names and the GSS group-exchange
// name.
bool IsGroupExchangeName(SeqPtr<WCHAR> kexName);

// The client side of the elliptic-curve key exchanges: ECDH over the NIST
// curves and secp256k1 (RFC 5656) and Curve25519 (RFC 8731, also under its
// older name "curve25519-sha256@libssh.org"). The handler sends Q_C, reads
// the server's host key, Q_S and signature, has the session verify the host
// key, computes K and H, checks the signature over H and puts the result.
// The curve comes from the kex name through the cryptography module, which
// also validates Q_S and refuses an agreement with an unusable point.
#pragma once

#include <cstdint>

#include "base/datavect.h"
#include "ssh/transport/StrellSshKexHandler.h"
#include "ssh/transport/StrellSshKexReplyClient.h"

// The ECDH state shared by the client and (not built here) server side.
class StrellSshKexEcdh {
 public:
  virtual ~StrellSshKexEcdh();
  virtual int32_t ProtocolSide() const = 0;

  RefPtr<QtSshKexInfo> m_kexInfo;
  RefPtr<Xe::Ecdh> m_ecdh;
  datavect<unsigned char> m_qc;  // the client's public point, as the module stores it
  datavect<unsigned char> m_qs;  // the server's public point
  basic_ncstring<WCHAR> m_hashAlg;
  RefPtr<Xe::Hash> m_hash;
};

class StrellSshKexEcdhClient : public StrellSshKexReplyClient<StrellSshKexHandler>, public StrellSshKexEcdh {
 public:
  // Bound of Q_S in SSH_MSG_KEX_ECDH_REPLY.
  static constexpr uint32_t kMaxServerPoint = 200;

  explicit StrellSshKexEcdhClient(RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort);

  int32_t ProtocolSide() const override { return 1; }
  RefPtr<Xe::Hash> CreateHash() override;

 private:
  // Takes the QtSshKexInfo and sends Q_C.
  bool Begin() override;
  // Reads the reply and hands the host key to the session; false when no
  // packet has arrived yet.
  bool TakeReply() override;
  void Finish() override;
};

// Serves those of its configured ECDH names that the cryptography module
// supports, after AddCurve25519Alias.
class Factory_StrellSshKexEcdhClient : public SshKexHandlerFactory {
 public:
  Factory_StrellSshKexEcdhClient(SeqPtr<WCHAR> kexNames, RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort);

  int32_t ProtocolSide() const override { return 1; }
  SeqPtr<WCHAR> KexName() const override { return m_kexNames.AsSeq(); }
  bool IsUsable() const override { return true; }
  bool AllowsNullHostKey() const override { return false; }
  OwnPtr<StrellSshKexHandler> CreateHandler(SeqPtr<WCHAR> kexName) override;

 private:
  basic_ncstring<WCHAR> m_kexNames;
  RefPtr<QtOutPort<QtSshHostKey>> m_hostKeyReplyPort;
};

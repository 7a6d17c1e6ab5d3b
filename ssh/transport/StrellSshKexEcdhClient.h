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

class StrellSshKexEcdhClient : public StrellSshKexHandler, public StrellSshKexEcdh {
 public:
  // Bounds of the fields of SSH_MSG_KEX_ECDH_REPLY.
  static constexpr uint32_t kMaxHostKey = 0x20000;
  static constexpr uint32_t kMaxServerPoint = 200;
  static constexpr uint32_t kMaxSignature = 0x20000;

  explicit StrellSshKexEcdhClient(RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort);

  int32_t ProtocolSide() const override { return 1; }
  int32_t Work() override;
  RefPtr<Xe::Hash> CreateHash() override;

  AutoInPort<QtError> m_inError;
  AutoInPort<QtSshHostKeyVerified> m_inHostKeyVerified;
  uint32_t m_state = 0;
  RefPtr<QtOutPort<QtSshHostKey>> m_hostKeyReplyPort;
  RefPtrConst<QtBytes> m_hostKey;
  datavect<unsigned char> m_signature;

 private:
  void SendInit();
  // Reads the reply and hands the host key to the session; false when no
  // packet has arrived yet.
  bool TakeReply();
  void Finish();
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

// StrellSshKexReplyClient: what the client sides of the Diffie-Hellman and
// the ECDH exchanges share. In both the client sends its public value, the
// server answers with one reply that carries its host key K_S, its public
// value and its signature over H, the session decides about K_S, and only
// then are K and H computed and the signature checked. The family gives
// its first packet, the reading of its reply packets and the computing of
// K and H; this layer holds the fields of the reply and the session's
// answer, runs the three states and does the reading of the reply's fields,
// the host-key hand-off and the signature check.
#pragma once

#include <cstdint>

#include "base/datavect.h"
#include "ssh/transport/SshComponentUtil.h"
#include "ssh/transport/StrellSshKexHandler.h"

// Base is the family's own handler class (StrellSshKexDh, or
// StrellSshKexHandler for ECDH, whose state is a second base).
template <class Base>
class StrellSshKexReplyClient : public Base {
 public:
  // Bounds of the host-key and signature fields of the reply.
  static constexpr uint32_t kMaxHostKey = 0x20000;
  static constexpr uint32_t kMaxSignature = 0x20000;

  template <class... BaseArgs>
  explicit StrellSshKexReplyClient(RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort, const BaseArgs&... baseArgs)
      : Base(baseArgs...),
        m_inError(this),
        m_inHostKeyVerified(this),
        m_hostKeyReplyPort(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort)) {}

  // State 0 waits for the QtSshKexInfo and sends the first packet; state 1
  // takes packets until the reply has been read and K_S handed to the
  // session; state 2 waits for the session's answer, then finishes.
  int32_t Work() override {
    if (m_state == 0) {
      if (!Begin()) return 0;
      m_state = 1;
    }
    if (m_state == 1) {
      if (!TakeReply()) return 0;
      m_state = 2;
    }
    if (!this->HostKeyAccepted(m_inHostKeyVerified, m_inError)) return 0;
    Finish();
    return 1;
  }

  StrellComponent::AutoInPort<QtError> m_inError;
  StrellComponent::AutoInPort<QtSshHostKeyVerified> m_inHostKeyVerified;
  uint32_t m_state = 0;
  RefPtr<QtOutPort<QtSshHostKey>> m_hostKeyReplyPort;
  RefPtrConst<QtBytes> m_hostKey;
  datavect<unsigned char> m_signature;

 protected:
  // Reads the reply's K_S, the server's public value (at most
  // maxServerValue bytes, into serverValue) and the signature, and hands
  // K_S to the session. A field that does not decode ends the handler with
  // who's text "error decoding <field> in " + replyName (serverField names
  // the public value); a host key that does not support the negotiated
  // algorithm with who + "host key does not support the negotiated
  // signature algorithm in " + replyName.
  void TakeSignedReply(SeqPtr<unsigned char> payload, const QtSshKexInfo& info, uint32_t maxServerValue,
                       SeqPtr<WCHAR> who, SeqPtr<WCHAR> serverField, SeqPtr<WCHAR> replyName,
                       datavect<unsigned char>& serverValue) {
    uint64_t at = 0;
    SeqPtr<unsigned char> hostKey, server, sig;
    if (!this->ReadString(payload, at, kMaxHostKey, hostKey)) this->DecodeError(who, u"host key", replyName);
    if (!this->ReadString(payload, at, maxServerValue, server)) this->DecodeError(who, serverField, replyName);
    if (!this->ReadString(payload, at, kMaxSignature, sig)) this->DecodeError(who, u"signature", replyName);
    m_hostKey = this->OwnedBytes(datavect<unsigned char>(hostKey.data(), hostKey.size()));
    serverValue.assign(server.data(), server.size());
    m_signature.assign(sig.data(), sig.size());
    basic_ncstring<WCHAR> unsupported(who);
    unsupported.append(u"host key does not support the negotiated signature algorithm in ");
    unsupported.append(replyName);
    this->SendHostKey(m_hostKeyReplyPort, info, m_hostKey, unsupported.AsSeq(), m_inHostKeyVerified, m_inError);
  }

  // Checks the server's signature over h with K_S and the negotiated
  // host-key algorithm (else Exit 7/9 with failedText) and puts the result.
  void Conclude(const QtSshKexInfo& info, datavect<unsigned char>&& k, datavect<unsigned char>&& h,
                const RefPtrConst<QtSshDhGroupInfo>& group, SeqPtr<WCHAR> failedText) {
    if (!VerifyHostKeySignature(this->m_xe.GetRef(), SshUtil::BytesOf(m_hostKey), SshUtil::TextOf(info.m_negHostKeyAlg),
                                SeqPtr<unsigned char>(h.p_, h.s_),
                                SeqPtr<unsigned char>(m_signature.p_, m_signature.s_)))
      throw StrellComponent::Exit(ErrCls::LocalSshDisconn, 9, failedText);
    this->PutResult(this->OwnedBytes(static_cast<datavect<unsigned char>&&>(k)),
                    this->OwnedBytes(static_cast<datavect<unsigned char>&&>(h)), group);
  }

 private:
  // Takes the QtSshKexInfo and sends the first packet; false while none
  // has arrived.
  virtual bool Begin() = 0;
  // Takes packets until the reply has been read; false while it has not
  // arrived.
  virtual bool TakeReply() = 0;
  // Computes K and H and ends through Conclude.
  virtual void Finish() = 0;
};

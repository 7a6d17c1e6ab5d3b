// StrellSshKexHandler: the base of the short-lived component that carries
// out one SSH key exchange. The transport creates it through the factory of
// the negotiated name, adds it as "kexHandler", links its ports and sends it
// a QtSshKexInfo; the handler exchanges the kex-method packets with the
// server, has the session verify the server's host key, computes the shared
// secret K and the exchange hash H, puts one QtSshKexResult and ends.
//
// The base holds what every family shares: the ports, the count of packets
// taken, the exchange-hash layout, the host-key hand-off to the session and
// the report of the module's additional information at key agreement.
//
// Host keys over the life of a connection: the transport hands every
// handler one SshVerifiedHostKey record. The first exchange that has the
// session verify a host key stores the key's blob there; a later exchange
// whose server presents a different blob ends with HostKeyNotVerifiable
// before the session is asked, and only a re-exchange that presents the
// same blob tells the session that trust is already established.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/datavect.h"
#include "crypto/Xe.h"
#include "framework/QtOutPort.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/QtSshDhGroupInfo.h"
#include "ssh/messages/QtSshHostKey.h"
#include "ssh/messages/QtSshHostKeyVerified.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshKexInfo.h"
#include "ssh/messages/QtSshKexResult.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshXeAddInfo.h"
#include "ssh/transport/SshKexHandlerFactory.h"

// The host-key blob that the first exchange of a connection had verified;
// empty until then.
class SshVerifiedHostKey : public virtual RefCountable {
 public:
  RefPtrConst<QtBytes> m_blob;
};

// The items of an exchange hash H, in the byte forms in which they travel:
// integers as the bodies of SSH mpints.
struct SshExchangeHashParts {
  int32_t m_side = 1;                    // 1: the local side is the client
  const QtSshKexInfo* m_info = nullptr;  // version lines and KEXINIT payloads
  SeqPtr<unsigned char> m_hostKey;       // K_S; empty when the exchange had none
  const GexParams* m_gex = nullptr;      // group exchange only: the sizes asked
  SeqPtr<unsigned char> m_p, m_g;        // group exchange only: the group
  SeqPtr<unsigned char> m_client;        // e, or Q_C
  SeqPtr<unsigned char> m_server;        // f, or Q_S
  SeqPtr<unsigned char> m_k;
};

// Feeds the items to hash and writes its digest to h. A version line that
// is not valid UTF-16 throws N2WException.
void ComputeExchangeHash(Xe::Hash& hash, const SshExchangeHashParts& parts, datavect<unsigned char>& h);

// Whether the host key in blob supports the signature algorithm sigAlg;
// keyAlg receives the key's own algorithm name.
bool HostKeySupportsSigAlg(Xe& xe, SeqPtr<unsigned char> blob, SeqPtr<WCHAR> sigAlg, basic_ncstring<WCHAR>& keyAlg);
// Whether sig is the server's valid signature over h with sigAlg.
bool VerifyHostKeySignature(Xe& xe, SeqPtr<unsigned char> blob, SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> h,
                            SeqPtr<unsigned char> sig);

class StrellSshKexHandler : public StrellComponent {
 public:
  StrellSshKexHandler();

  // Every concrete handler overrides it; the base has nothing to do.
  int32_t Work() override { return 1; }
  // A new hash object of the exchange's hash algorithm.
  virtual RefPtr<Xe::Hash> CreateHash() = 0;

  void SetVerifiedHostKey(RefPtr<SshVerifiedHostKey> record) {
    m_verifiedHostKey = static_cast<RefPtr<SshVerifiedHostKey>&&>(record);
  }

  RefPtr<Xe> m_xe;
  AutoInPort<QtSshKexInfo> m_inKexInfo;
  AutoInPort<QtSshInPacket> m_inPacket;
  AutoOutPort<QtSshOutPacket> m_outPacket;
  AutoOutPort<QtSshXeAddInfo> m_outXeAddInfo;
  AutoOutPort<QtSshKexResult> m_outKexResult;
  uint64_t m_nrInPacketsProcessed = 0;

 protected:
  // The next kex-method packet, counted as it is taken; null when none.
  RefPtr<QtSshInPacket> TakePacket();

  // The host-key hand-off: checks that the key supports the negotiated
  // host-key algorithm (else Exit 7/2 with unsupportedText), compares a
  // re-exchange's key with the first exchange's, and sends QtSshHostKey
  // through replyPort with answer ports linked to inVerified and inError.
  // keyAlg receives the key's own algorithm name.
  void SendHostKey(const RefPtr<QtOutPort<QtSshHostKey>>& replyPort, const QtSshKexInfo& info,
                   const RefPtrConst<QtBytes>& blob, SeqPtr<WCHAR> unsupportedText, InPort& inVerified,
                   InPort& inError);
  // A re-exchange must present the host key that the first exchange had
  // verified (else Exit 7/9); true when it does, which is when trust is
  // already established.
  bool CheckRexHostKey(const QtSshKexInfo& info, SeqPtr<unsigned char> key);
  // The session's answer: true once the key is accepted (the first
  // exchange's key is then recorded), false while none has arrived; a
  // rejection ends the handler with the session's error. The error port is
  // looked at first.
  bool HostKeyAccepted(InPort& inVerified, InPort& inError);

  // Reports the module's additional information of a key agreement (when
  // there is any) on the add-info port, whether the agreement succeeded or
  // not.
  void ReportAgreement(XeAddInfoStep step, bool success, SeqPtr<WCHAR> addInfo);

  // Puts the result with the count of packets taken.
  void PutResult(const RefPtrConst<QtBytes>& k, const RefPtrConst<QtBytes>& h,
                 const RefPtrConst<QtSshDhGroupInfo>& group);

  // Reading and writing the kex-method packets.
  static RefPtrConst<QtBytes> OwnedBytes(datavect<unsigned char>&& bytes);
  // Reads an RFC 4251 string of at most max bytes at at; false when the
  // length is larger or runs past the end.
  static bool ReadString(SeqPtr<unsigned char> p, uint64_t& at, uint32_t max, SeqPtr<unsigned char>& out);
  static bool ReadWord32(SeqPtr<unsigned char> p, uint64_t& at, uint32_t& out);
  // Ends the handler with LocalSshDisconn/ProtocolError.
  [[noreturn]] static void ProtocolError(SeqPtr<WCHAR> text);
  // Ends the handler with LocalSshDisconn/ProtocolError and the text
  // who + "unexpected message " + the message's name + ", expecting " + what.
  [[noreturn]] static void UnexpectedMessage(SeqPtr<WCHAR> who, uint32_t type, SeqPtr<WCHAR> expecting);
  // Ends the handler with LocalSshDisconn/ProtocolError and the text
  // who + "error decoding " + field + " in " + the message's name.
  [[noreturn]] static void DecodeError(SeqPtr<WCHAR> who, SeqPtr<WCHAR> field, SeqPtr<WCHAR> message);
  // Sends a kex-method packet.
  void SendPacket(SshMsg type, datavect<unsigned char>&& payload);

  // Puts the quantum on an out-port of its own linked like replyPort.
  template <class T>
  void PutOnReplyPort(const RefPtr<QtOutPort<T>>& replyPort, const RefPtr<T>& q) {
    AutoOutPort<T> out(this);
    LinkLikeReplyPort(out, *replyPort.Get());
    PutQuantum(out, q);
  }

  RefPtr<SshVerifiedHostKey> m_verifiedHostKey;
  RefPtrConst<QtBytes> m_presentedHostKey;

 private:
  void LinkLikeReplyPort(OutPort& out, OutPort& replyPort);
};

// The base of the Diffie-Hellman and GSS handlers, which may run a group
// exchange.
class StrellSshKexGex : public StrellSshKexHandler {
 public:
  StrellSshKexGex(const GexParams& gex, SeqPtr<WCHAR> kexName)
      : m_gexParams(gex), m_groupExchange(IsGroupExchangeName(kexName)) {}

  GexParams m_gexParams;
  bool m_groupExchange;
  RefPtr<QtSshKexInfo> m_kexInfo;
};

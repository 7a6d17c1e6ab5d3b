/*
 * Runs the client half of an elliptic-curve SSH key exchange as the steps of the state machine in
 * StrellSshKexReplyClient. Its Work calls Begin, TakeReply and Finish in that order, and
 * m_kexInfo, m_qc and m_qs carry values from one step to the next. The factory at the end must
 * have set m_ecdh, m_hashAlg and m_hash before the first step runs, because the steps use them
 * without a check.
 */
#include "ssh/transport/StrellSshKexEcdhClient.h"

#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/SshComponentUtil.h"

namespace {

const SeqPtr<WCHAR> kWho = u"StrellSshKexEcdhClient: ";

}  // namespace

StrellSshKexEcdh::~StrellSshKexEcdh() = default;

StrellSshKexEcdhClient::StrellSshKexEcdhClient(RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort)
    : StrellSshKexReplyClient(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort)) {}

RefPtr<Xe::Hash> StrellSshKexEcdhClient::CreateHash() { return m_xe->CreateHashUnkeyed(m_hashAlg.AsSeq()); }

bool StrellSshKexEcdhClient::Begin() {
  m_kexInfo = SshUtil::Take<QtSshKexInfo>(GetController(), m_inKexInfo);
  if (!m_kexInfo) return false;
  // m_qc stays in the handler after sending because Finish has to hash the same bytes into H.
  m_ecdh->GetPublic(m_qc);
  datavect<unsigned char> payload;
  BvectEncodeContext ctx(&payload);
  if (!EncodeString(ctx, m_qc.p_, m_qc.s_).ok)
    throw Exit(ErrCls::Strell, 0, u"StrellSshKexEcdhClient: error encoding SshMsg.KexEcdhInit");
  SendPacket(SshMsg::Kex30, static_cast<datavect<unsigned char>&&>(payload));
  return true;
}

bool StrellSshKexEcdhClient::TakeReply() {
  RefPtr<QtSshInPacket> packet = TakePacket();
  if (!packet) return false;
  const uint32_t type = static_cast<uint32_t>(packet->m_type);
  if (type != 31) UnexpectedMessage(kWho, type, u"SshMsg.KexEcdhReply");
  TakeSignedReply(SshUtil::BytesOf(packet->m_data), m_kexInfo.GetRef(), kMaxServerPoint, kWho,
                  u"server's ephemeral public key", u"SshMsg.KexEcdhReply", m_qs);
  return true;
}

void StrellSshKexEcdhClient::Finish() {
  datavect<unsigned char> k;
  basic_ncstring<WCHAR> addInfo;
  const bool agreed = m_ecdh->Agree(SeqPtr<unsigned char>(m_qs.p_, m_qs.s_), k, addInfo);
  // Reported before the failure check, so that the module's information also gets out when the
  // throw below ends the handler.
  ReportAgreement(XeAddInfoStep::EcdhAgree, agreed, addInfo.AsSeq());
  if (!agreed) throw Exit(ErrCls::LocalSshDisconn, 3, u"StrellSshKexEcdhClient: ECDH key agreement failed");

  SshExchangeHashParts parts;
  parts.m_side = 1;
  parts.m_info = m_kexInfo.Get();
  parts.m_hostKey = SshUtil::BytesOf(m_hostKey);
  parts.m_client = SeqPtr<unsigned char>(m_qc.p_, m_qc.s_);
  parts.m_server = SeqPtr<unsigned char>(m_qs.p_, m_qs.s_);
  parts.m_k = SeqPtr<unsigned char>(k.p_, k.s_);
  datavect<unsigned char> h;
  ComputeExchangeHash(m_hash.GetRef(), parts, h);
  // The parts hold plain views of k, so k may be moved away only now that H is computed. The group
  // is null because a curve exchange has none to report.
  Conclude(m_kexInfo.GetRef(), static_cast<datavect<unsigned char>&&>(k), static_cast<datavect<unsigned char>&&>(h),
           RefPtrConst<QtSshDhGroupInfo>(), u"StrellSshKexEcdhClient: verification of server's signature failed");
}

Factory_StrellSshKexEcdhClient::Factory_StrellSshKexEcdhClient(SeqPtr<WCHAR> kexNames,
                                                               RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort)
    : m_kexNames(AddCurve25519Alias(kexNames)),
      m_hostKeyReplyPort(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort)) {}

OwnPtr<StrellSshKexHandler> Factory_StrellSshKexEcdhClient::CreateHandler(SeqPtr<WCHAR> kexName) {
  OwnPtr<StrellSshKexEcdhClient> h(new StrellSshKexEcdhClient(m_hostKeyReplyPort));
  h->m_ecdh = h->m_xe->CreateEcdh(kexName);
  // CreateHash reads m_hashAlg, so the name has to be stored before the call below.
  h->m_hashAlg = EcdhKexHashName(kexName);
  h->m_hash = h->CreateHash();
  return OwnPtr<StrellSshKexHandler>(h.Release());
}

#include "ssh/transport/StrellSshKexEcdhClient.h"

#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/SshComponentUtil.h"

StrellSshKexEcdh::~StrellSshKexEcdh() = default;

StrellSshKexEcdhClient::StrellSshKexEcdhClient(RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort)
    : m_inError(this), m_inHostKeyVerified(this), m_hostKeyReplyPort(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort)) {}

RefPtr<Xe::Hash> StrellSshKexEcdhClient::CreateHash() { return m_xe->CreateHashUnkeyed(m_hashAlg.AsSeq()); }

int32_t StrellSshKexEcdhClient::Work() {
  if (m_state == 0) {
    m_kexInfo = SshUtil::Take<QtSshKexInfo>(GetController(), m_inKexInfo);
    if (!m_kexInfo) return 0;
    SendInit();
    m_state = 1;
  }
  if (m_state == 1) {
    if (!TakeReply()) return 0;
    m_state = 2;
  }
  if (!HostKeyAccepted(m_inHostKeyVerified, m_inError)) return 0;
  Finish();
  return 1;
}

void StrellSshKexEcdhClient::SendInit() {
  m_ecdh->GetPublic(m_qc);
  datavect<unsigned char> payload;
  BvectEncodeContext ctx(&payload);
  if (!EncodeString(ctx, m_qc.p_, m_qc.s_).ok)
    throw Exit(ErrCls::Strell, 0, u"StrellSshKexEcdhClient: error encoding SshMsg.KexEcdhInit");
  SendPacket(SshMsg::Kex30, static_cast<datavect<unsigned char>&&>(payload));
}

bool StrellSshKexEcdhClient::TakeReply() {
  for (;;) {
    RefPtr<QtSshInPacket> packet = TakePacket();
    if (!packet) return false;
    const uint32_t type = static_cast<uint32_t>(packet->m_type);
    if (type != 31) UnexpectedMessage(u"StrellSshKexEcdhClient: ", type, u"SshMsg.KexEcdhReply");
    const SeqPtr<unsigned char> p = SshUtil::BytesOf(packet->m_data);
    uint64_t at = 0;
    SeqPtr<unsigned char> hostKey, qs, sig;
    if (!ReadString(p, at, kMaxHostKey, hostKey))
      ProtocolError(u"StrellSshKexEcdhClient: error decoding host key in SshMsg.KexEcdhReply");
    if (!ReadString(p, at, kMaxServerPoint, qs))
      ProtocolError(u"StrellSshKexEcdhClient: error decoding server's ephemeral public key in SshMsg.KexEcdhReply");
    if (!ReadString(p, at, kMaxSignature, sig))
      ProtocolError(u"StrellSshKexEcdhClient: error decoding signature in SshMsg.KexEcdhReply");
    m_hostKey = OwnedBytes(datavect<unsigned char>(hostKey.data(), hostKey.size()));
    m_qs.assign(qs.data(), qs.size());
    m_signature.assign(sig.data(), sig.size());
    SendHostKey(m_hostKeyReplyPort, m_kexInfo.GetRef(), m_hostKey,
                u"StrellSshKexEcdhClient: host key does not support the negotiated signature algorithm in "
                u"SshMsg.KexEcdhReply",
                m_inHostKeyVerified, m_inError);
    return true;
  }
}

void StrellSshKexEcdhClient::Finish() {
  datavect<unsigned char> k;
  basic_ncstring<WCHAR> addInfo;
  const bool agreed = m_ecdh->Agree(SeqPtr<unsigned char>(m_qs.p_, m_qs.s_), k, addInfo);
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

  const SeqPtr<WCHAR> sigAlg = SshUtil::TextOf(m_kexInfo->m_negHostKeyAlg);
  if (!VerifyHostKeySignature(m_xe.GetRef(), parts.m_hostKey, sigAlg, SeqPtr<unsigned char>(h.p_, h.s_),
                              SeqPtr<unsigned char>(m_signature.p_, m_signature.s_)))
    throw Exit(ErrCls::LocalSshDisconn, 9, u"StrellSshKexEcdhClient: verification of server's signature failed");
  PutResult(OwnedBytes(static_cast<datavect<unsigned char>&&>(k)), OwnedBytes(static_cast<datavect<unsigned char>&&>(h)),
            RefPtrConst<QtSshDhGroupInfo>());
}

Factory_StrellSshKexEcdhClient::Factory_StrellSshKexEcdhClient(SeqPtr<WCHAR> kexNames,
                                                               RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort)
    : m_kexNames(AddCurve25519Alias(kexNames)),
      m_hostKeyReplyPort(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort)) {}

OwnPtr<StrellSshKexHandler> Factory_StrellSshKexEcdhClient::CreateHandler(SeqPtr<WCHAR> kexName) {
  OwnPtr<StrellSshKexEcdhClient> h(new StrellSshKexEcdhClient(m_hostKeyReplyPort));
  h->m_ecdh = h->m_xe->CreateEcdh(kexName);
  h->m_hashAlg = EcdhKexHashName(kexName);
  h->m_hash = h->CreateHash();
  return OwnPtr<StrellSshKexHandler>(h.Release());
}

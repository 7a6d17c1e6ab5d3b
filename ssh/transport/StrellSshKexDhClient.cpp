/*
 * Runs the client's finite-field Diffie-Hellman exchange in steps driven by arriving packets.
 * Begin picks a fixed group and sends e at once, or requests a group; TakeReply then takes the
 * group if one is due, sends e, and reads the signed reply; Finish derives K and H and concludes.
 * The flags m_groupExchange and m_groupSet record where the exchange stands and decide how the
 * next packet is read.
 */
#include "ssh/transport/StrellSshKexDhClient.h"

#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/SshComponentUtil.h"

namespace {

// The numbers are indexes for FixedDhGroup, not group numbers. Two names may share an index, as
// both group14 names do, since the hash is chosen separately from the name.
const SshDhKexName kDhNames[] = {
    {u"diffie-hellman-group-exchange-sha256", SshDhKexName::kGroupExchange},
    {u"diffie-hellman-group-exchange-sha1", SshDhKexName::kGroupExchange},
    {u"diffie-hellman-group16-sha512", 3},
    {u"diffie-hellman-group15-sha512", 2},
    {u"diffie-hellman-group14-sha256", 1},
    {u"diffie-hellman-group14-sha1", 1},
    {u"diffie-hellman-group1-sha1", 0},
};

bool SameText(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Borrows the bytes without copying, so the vector must outlive the view and stay unchanged
// meanwhile.
SeqPtr<unsigned char> View(const datavect<unsigned char>& v) { return SeqPtr<unsigned char>(v.p_, v.s_); }

const SeqPtr<WCHAR> kWho = u"StrellSshKexDhClient: ";

}  // namespace

std::span<const SshDhKexName> DhKexNames() { return kDhNames; }

StrellSshKexDh::~StrellSshKexDh() = default;

bool StrellSshKexDh::SelectGroup(SeqPtr<WCHAR> negKexAlg, std::span<const SshDhKexName> names, SeqPtr<WCHAR> unsupportedText) {
  for (uint64_t i = 0; i < names.size(); ++i) {
    if (!SameText(negKexAlg, names[i].m_name)) continue;
    if (names[i].m_group == SshDhKexName::kGroupExchange) {
      m_groupExchange = true;
      return false;
    }
    const DhGroup& g = FixedDhGroup(names[i].m_group);
    SetGroup(g.m_name.AsSeq(), g.m_bits, View(g.m_prime), View(g.m_generator));
    return true;
  }
  throw Exit(ErrCls::Strell, 0, unsupportedText);
}

// Copies p and g, because a received group arrives as views into its packet, while ExchangeHash
// needs both later. Setting m_groupSet is what ends the wait for a group in TakeExchangePacket.
void StrellSshKexDh::SetGroup(SeqPtr<WCHAR> name, uint32_t bits, SeqPtr<unsigned char> p, SeqPtr<unsigned char> g) {
  m_groupName.assign(name);
  m_groupBits = bits;
  m_p.assign(p.data(), p.size());
  m_g.assign(g.data(), g.size());
  m_dh = m_xe->CreateDh(p, g);
  m_groupSet = true;
  m_groupInfo = RefPtrConst<QtSshDhGroupInfo>(
      new QtSshDhGroupInfo(RefPtrConst<QtStr>(new QtStr(name)), static_cast<uint32_t>(m_dh->ModulusBits())));
}

uint32_t StrellSshKexDh::MaxGroupBytes() const {
  // The two branches meet: 3072 / 5 + 1 is 615. A maximum of 8192 bits gives 1639 bytes, more than
  // the 1024 that such a prime fills.
  return m_gexParams.m_max < 3072 ? 615 : m_gexParams.m_max / 5 + 1;
}

void StrellSshKexDh::StartExchange(SeqPtr<WCHAR> negKexAlg, std::span<const SshDhKexName> names,
                                   SeqPtr<WCHAR> unsupportedText, SshMsg requestType,
                                   SeqPtr<WCHAR> requestEncodeText) {
  if (SelectGroup(negKexAlg, names, unsupportedText)) {
    SendInit();
    return;
  }
  datavect<unsigned char> payload;
  BvectEncodeContext ctx(&payload);
  if (!EncodeWord32(ctx, m_gexParams.m_min).ok || !EncodeWord32(ctx, m_gexParams.m_preferred).ok ||
      !EncodeWord32(ctx, m_gexParams.m_max).ok)
    throw Exit(ErrCls::Strell, 0, requestEncodeText);
  // The group is still unset here; e follows from TakeExchangePacket once the group has arrived.
  SendPacket(requestType, static_cast<datavect<unsigned char>&&>(payload));
}

RefPtr<QtSshInPacket> StrellSshKexDh::TakeExchangePacket(uint32_t groupType, SeqPtr<WCHAR> who,
                                                         SeqPtr<WCHAR> groupName) {
  for (;;) {
    RefPtr<QtSshInPacket> packet = TakePacket();
    // Passes the packet through untouched for a fixed group, or once the group is known. If the
    // queue runs dry right after the group, null is returned and the next call resumes here with
    // m_groupSet true.
    if (!packet || !m_groupExchange || m_groupSet) return packet;
    const uint32_t type = static_cast<uint32_t>(packet->m_type);
    if (type != groupType) UnexpectedMessage(who, type, groupName);
    TakeGroup(SshUtil::BytesOf(packet->m_data), who, groupName);
    SendInit();
  }
}

void StrellSshKexDh::TakeGroup(SeqPtr<unsigned char> payload, SeqPtr<WCHAR> who, SeqPtr<WCHAR> groupName) {
  uint64_t at = 0;
  SeqPtr<unsigned char> p, g;
  if (!ReadString(payload, at, MaxGroupBytes(), p)) DecodeError(who, u"'mod'", groupName);
  // The generator may be no longer than the prime just read.
  if (!ReadString(payload, at, static_cast<uint32_t>(p.size()), g)) DecodeError(who, u"'gen'", groupName);
  // The bit count is passed as 0 because it is known only once the DH object exists; the module's
  // count then replaces it and is checked against the requested range. Both limits themselves are
  // accepted.
  SetGroup(SeqPtr<WCHAR>(u""), 0, p, g);
  const uint32_t bits = m_groupInfo->m_bits;
  m_groupBits = bits;
  if (bits < m_gexParams.m_min || bits > m_gexParams.m_max) {
    ncwstring text(who);
    text.append(u"a Diffie-Hellman group between ");
    AppendDecimal(text, m_gexParams.m_min);
    text.append(u" and ");
    AppendDecimal(text, m_gexParams.m_max);
    text.append(u" bits was requested, but the server sent a group of ");
    AppendDecimal(text, bits);
    text.append(u" bits");
    ProtocolError(text.AsSeq());
  }
}

void StrellSshKexDh::FetchPublic() { m_dh->GetPublic(m_e); }

void StrellSshKexDh::Agree(datavect<unsigned char>& k, SeqPtr<WCHAR> failedText) {
  basic_ncstring<WCHAR> addInfo;
  const bool agreed = m_dh->Agree(View(m_f), k, addInfo);
  // Reported before the result is tested, so that the information on a failed agreement is not
  // lost.
  ReportAgreement(XeAddInfoStep::DhAgree, agreed, addInfo.AsSeq());
  if (!agreed) throw Exit(ErrCls::LocalSshDisconn, 3, failedText);
}

// The parts only borrow members, so m_e, m_f and, for a group exchange, m_p and m_g must already
// hold their final values. The requested sizes, p and g enter the hash only for a group exchange;
// adding them for a fixed group would give an H that differs from the server's.
void StrellSshKexDh::ExchangeHash(SeqPtr<unsigned char> hostKey, SeqPtr<unsigned char> k,
                                  datavect<unsigned char>& h) {
  SshExchangeHashParts parts;
  parts.m_side = ProtocolSide();
  parts.m_info = m_kexInfo.Get();
  parts.m_hostKey = hostKey;
  if (m_groupExchange) {
    parts.m_gex = &m_gexParams;
    parts.m_p = View(m_p);
    parts.m_g = View(m_g);
  }
  parts.m_client = View(m_e);
  parts.m_server = View(m_f);
  parts.m_k = k;
  ComputeExchangeHash(m_hash.GetRef(), parts, h);
}

void StrellSshKexDh::SetHashAlg(SeqPtr<WCHAR> hashAlg) {
  // The name must be stored first, since CreateHash reads m_hashAlg.
  m_hashAlg.assign(hashAlg);
  m_hash = CreateHash();
}

StrellSshKexDhClient::StrellSshKexDhClient(const GexParams& gex, SeqPtr<WCHAR> kexName,
                                           RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort)
    : StrellSshKexReplyClient(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort), gex, kexName) {}

bool StrellSshKexDhClient::Begin() {
  // Kept as a member because the reply, the hash and the conclusion all need it. Until it arrives,
  // Begin answers false and nothing is sent.
  m_kexInfo = SshUtil::Take<QtSshKexInfo>(GetController(), m_inKexInfo);
  if (!m_kexInfo) return false;
  StartExchange(SshUtil::TextOf(m_kexInfo->m_negKexAlg), DhKexNames(),
                u"StrellSshKexDh: unsupported key exchange algorithm", SshMsg::Kex34,
                u"StrellSshKexDhClient: error encoding SshMsg.KexDhGexRequest");
  return true;
}

void StrellSshKexDhClient::SendDhInit() {
  if (!m_groupSet)
    throw Exit(ErrCls::Strell, 0,
               u"StrellSshKexDhClient: DH not initialized when sending SshMsg.KexDhGexInit/KexDhInit");
  // Leaves e in m_e, from where both this packet and the exchange hash take it.
  FetchPublic();
  datavect<unsigned char> payload;
  BvectEncodeContext ctx(&payload);
  if (!EncodeString(ctx, m_e.p_, m_e.s_).ok)
    throw Exit(ErrCls::Strell, 0, u"StrellSshKexDhClient: error encoding SshMsg.KexDhGexInit/KexDhInit");
  SendPacket(m_groupExchange ? SshMsg::Kex32 : SshMsg::Kex30, static_cast<datavect<unsigned char>&&>(payload));
}

bool StrellSshKexDhClient::TakeReply() {
  // Type 31 has two meanings: the group message in a group exchange, the final reply with a fixed
  // group. The checks below therefore depend on m_groupExchange: 33 ends a group exchange, 31 a
  // fixed one.
  RefPtr<QtSshInPacket> packet = TakeExchangePacket(31, kWho, u"SshMsg.KexDhGexGroup");
  if (!packet) return false;
  const uint32_t type = static_cast<uint32_t>(packet->m_type);
  if (m_groupExchange && type != 33) UnexpectedMessage(kWho, type, u"SshMsg.KexDhGexReply");
  if (!m_groupExchange && type != 31) UnexpectedMessage(kWho, type, u"SshMsg.KexDhReply");
  // The limit for f is one byte above the stored p, for example 257 for 256 bytes, which leaves
  // room for the leading zero that an mpint carries when its top bit is set.
  TakeSignedReply(SshUtil::BytesOf(packet->m_data), m_kexInfo.GetRef(), static_cast<uint32_t>(m_p.size() + 1), kWho,
                  u"'f'", u"SshMsg.KexDhGexReply/KexDhReply", m_f);
  return true;
}

void StrellSshKexDhClient::Finish() {
  datavect<unsigned char> k;
  Agree(k, u"StrellSshKexDhClient: DH key agreement failed");
  datavect<unsigned char> h;
  ExchangeHash(SshUtil::BytesOf(m_hostKey), View(k), h);
  // K and H are moved out here, so the hash over K has to be computed before this call.
  Conclude(m_kexInfo.GetRef(), static_cast<datavect<unsigned char>&&>(k), static_cast<datavect<unsigned char>&&>(h),
           m_groupInfo, u"StrellSshKexDhClient: verification of server's signature failed");
}

Factory_StrellSshKexDhClient::Factory_StrellSshKexDhClient(SeqPtr<WCHAR> kexNames, const GexParams& gex,
                                                           RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort)
    : m_kexNames(kexNames),
      m_gexParams(gex),
      m_hostKeyReplyPort(static_cast<RefPtr<QtOutPort<QtSshHostKey>>&&>(hostKeyReplyPort)) {}

OwnPtr<StrellSshKexHandler> Factory_StrellSshKexDhClient::CreateHandler(SeqPtr<WCHAR> kexName) {
  const SeqPtr<WCHAR> hash = DhKexHashName(kexName);
  if (hash.empty()) throw WLitException(u"Factory_StrellSshKexDh: unexpected key exchange algorithm");
  OwnPtr<StrellSshKexDhClient> h(new StrellSshKexDhClient(m_gexParams, kexName, m_hostKeyReplyPort));
  // Finish needs the hash object, so the handler must not be handed out before this is set.
  h->SetHashAlg(hash);
  return OwnPtr<StrellSshKexHandler>(h.Release());
}

/*
 * Runs the client side of the SSH transport layer: version lines, key exchange and the transport
 * messages around them. Work takes what its ports hold and moves m_state through kKexInit and
 * kKexRunning to kIdle, from where a re-exchange repeats the cycle. Once both KEXINIT packets are
 * there, Negotiate picks the algorithms, which then steer the handler, the key derivation and the
 * tests for a later re-exchange. The handler's result and the peer's NEWKEYS may come in either
 * order; the inbound keys wait for both. Failures leave as exceptions.
 */
#include "ssh/transport/StrellSshTransport.h"

#include "base/CommaList.h"
#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/TextSanitizer.h"
#include "ssh/transport/SshAlgNames.h"
#include "ssh/transport/SshTransportPayloads.h"

namespace {

// The ext-info and kex-strict names are signals, not methods. They travel inside the kex name-list
// and must be taken out before a method is chosen, as Negotiate does.
const SeqPtr<WCHAR> kExtInfoC = u"ext-info-c";
const SeqPtr<WCHAR> kExtInfoS = u"ext-info-s";
const SeqPtr<WCHAR> kStrictC = u"kex-strict-c-v00@openssh.com";
const SeqPtr<WCHAR> kStrictS = u"kex-strict-s-v00@openssh.com";
const SeqPtr<WCHAR> kZlib = u"zlib";
const SeqPtr<WCHAR> kZlibOpenSsh = u"zlib@openssh.com";

// Our own markers in our kex list, the server's in its list.
const SeqPtr<WCHAR> kLocalKexMarkers = u"ext-info-c,kex-strict-c-v00@openssh.com";
const SeqPtr<WCHAR> kRemoteKexMarkers = u"ext-info-s,kex-strict-s-v00@openssh.com";

// These three helpers throw and do not return, so a caller needs no return after them. Code 2 of
// ProtocolError is the SSH disconnect reason for a protocol error.
[[noreturn]] void Fail(ErrCls cls, uint64_t code, SeqPtr<WCHAR> text) { throw StrellComponent::Exit(cls, code, text); }
[[noreturn]] void ProtocolError(SeqPtr<WCHAR> text) { Fail(ErrCls::LocalSshDisconn, 2, text); }
[[noreturn]] void Unexpected(SeqPtr<WCHAR> text) { Fail(ErrCls::Strell, 0, text); }

bool SameText(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A null string reads as an empty text, so a list that was not set behaves like an empty one. The
// result is a view: the string must outlive it.
SeqPtr<WCHAR> TextOf(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

RefPtrConst<QtStr> NewText(SeqPtr<WCHAR> s) { return RefPtrConst<QtStr>(new QtStr(s)); }

RefPtrConst<QtBytes> NewBytes(datavect<unsigned char>&& bytes) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable() = static_cast<datavect<unsigned char>&&>(bytes);
  return b;
}

// The list without the given entries (a copy).
basic_ncstring<WCHAR> Without(SeqPtr<WCHAR> list, SeqPtr<WCHAR> entries) {
  basic_ncstring<WCHAR> out(list);
  RemoveCommaListItems(out, entries);
  return out;
}

// The first non-empty entry of a list.
SeqPtr<WCHAR> FirstEntry(SeqPtr<WCHAR> list) {
  // The loop runs one step past the end so that the last entry, which has no comma after it, is
  // closed too. For ",a,b" the first comma closes an empty entry, which is skipped, and the answer
  // is "a". The result points into the list passed in.
  uint64_t start = 0;
  for (uint64_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == u',') {
      if (i > start) return SeqPtr<WCHAR>(list.data() + start, i - start);
      start = i + 1;
    }
  }
  return SeqPtr<WCHAR>();
}

// Calls fn for every non-empty entry until it answers false.
template <class Fn>
void ForEachEntry(SeqPtr<WCHAR> list, Fn fn) {
  // The entries given to fn are views into the list, so fn must not change the text it is walking
  // over.
  uint64_t start = 0;
  for (uint64_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == u',') {
      if (i > start && !fn(SeqPtr<WCHAR>(list.data() + start, i - start))) return;
      start = i + 1;
    }
  }
}

// Keeps a list free of duplicates and of a leading comma: "a" added to an empty list gives "a",
// "b" then gives "a,b", and a second "a" changes nothing.
void AppendIfMissing(basic_ncstring<WCHAR>& list, SeqPtr<WCHAR> entry) {
  if (CommaListContains(list.AsSeq(), entry, 0)) return;
  if (!list.empty()) list.push_back(u',');
  list.append(entry);
}

// Whether a compression list offers "zlib@openssh.com" without a "zlib"
// entry directly before or after it.
bool OffersZlibOpenSshAlone(SeqPtr<WCHAR> list) {
  bool afterZo = false;
  bool prevZlib = false;
  bool answer = false;
  bool decided = false;
  ForEachEntry(list, [&](SeqPtr<WCHAR> e) {
    if (afterZo) {
      answer = !SameText(e, kZlib);
      decided = true;
      return false;
    }
    if (SameText(e, kZlibOpenSsh)) {
      if (prevZlib) {
        answer = false;
        decided = true;
        return false;
      }
      afterZo = true;
    }
    prevZlib = SameText(e, kZlib);
    return true;
  });
  return decided ? answer : afterZo;
}

// "zlib" and "zlib@openssh.com" count as one compression.
bool SameCompression(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  auto norm = [](SeqPtr<WCHAR> s) { return SameText(s, kZlibOpenSsh) ? kZlib : s; };
  return SameText(norm(a), norm(b));
}

// Reads an RFC 4251 string of at most max bytes; false when it is missing
// or longer.
bool ReadString(DecodeContext& ctx, uint64_t max, datavect<unsigned char>& out) {
  return DecodeString(ctx, out, max).ok;
}

SeqPtr<unsigned char> BytesOf(const datavect<unsigned char>& v) { return SeqPtr<unsigned char>(v.p_, v.size()); }

void PutNameList(EncodeContext& ctx, SeqPtr<WCHAR> list) { EncodeWStrAsUtf8(ctx, list); }

}  // namespace

namespace StrellSshTransportText {

void AppendBounded(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text) {
  // 997 characters and the three dots make at most 1000. A text of 1200 characters is cut to 997
  // and gets the dots, one of 997 stays whole. Line breaks and other characters outside 32 to 126
  // become '?', so a list from the peer cannot break up the message.
  constexpr uint64_t kMax = 997;
  const uint64_t n = text.size() < kMax ? text.size() : kMax;
  for (uint64_t i = 0; i < n; ++i) {
    const WCHAR c = text[i];
    out.push_back(c >= 32 && c <= 126 ? c : u'?');
  }
  if (text.size() > kMax) out.append(u"...");
}

}  // namespace StrellSshTransportText

// --- construction and registration ------------------------------------------------

StrellSshTransport::StrellSshTransport()
    : m_inAlgs(this),
      m_inObfuscation(this),
      m_inLocalVersion(this),
      m_inRemoteVersion(this),
      m_inTransportPacket(this),
      m_inUserAuthPacket(this),
      m_inConnectionPacket(this),
      m_inEof(this),
      m_inKexTrigger(this),
      m_inUserAuthSuccess(this),
      m_inUserAuthSuccessSent(this),
      m_inOptions(this, QuantaStore::kKeepNewest),
      m_inNewCompressStateIn(this, QuantaStore::kKeepNewest),
      m_inNewCompressStateOut(this, QuantaStore::kKeepNewest),
      m_inKexResult(this),
      m_inKexError(this),
      m_outObfuscation(this),
      m_outLocalVersion(this),
      m_outReorderAlgs(this),
      m_outPacket(this),
      m_outUnimplemented(this),
      m_outDebug(this),
      m_outXeAddInfo(this),
      m_outSessionId(this),
      m_outKeyMaterialIn(this),
      m_outKeyMaterialOut(this),
      m_outNewCompressStateIn(this),
      m_outNewCompressStateOut(this),
      m_outKexStart(this),
      m_outKexMismatch(this),
      m_outHostKeyAlgs(this),
      m_outInKexDone(this),
      m_outOutKexDone(this),
      m_outExtInfo(this),
      m_outExtensions(this),
      m_outServiceRequest(this),
      m_outServiceAccept(this),
      m_outUserAuthPacket(this),
      m_outConnectionPacket(this),
      m_outKexInfo(this),
      m_outKexPacket(this),
      m_outOtherPacket(this),
      m_outOptions(this),
      m_xe(Xe::Instance()),
      m_options(new QtSshOptions),
      m_verifiedHostKey(new SshVerifiedHostKey) {}

StrellSshTransport::~StrellSshTransport() = default;

// Keeps the caller's order, which is the order of preference offered to the server. Names that the
// library does not report as signature algorithms are left out silently, and repeated calls add to
// the list without duplicates.
void StrellSshTransport::AddHostKeyAlgs(SeqPtr<WCHAR> list) {
  if (m_side != 1) throw ProtocolSideConflict();
  WCHAR* keyAlgs = nullptr;
  WCHAR* sigAlgs = nullptr;
  Xe::CheckResult(m_xe->XePkEnum(&keyAlgs, &sigAlgs));
  basic_ncstring<WCHAR> supported(SeqPtr<WCHAR>(static_cast<const WCHAR*>(sigAlgs)));
  // The supported names were copied above, so both strings can be released before the copy is
  // searched.
  FreeCoTaskMemStr(&keyAlgs);
  FreeCoTaskMemStr(&sigAlgs);
  ForEachEntry(list, [&](SeqPtr<WCHAR> e) {
    if (CommaListContains(supported.AsSeq(), e, 0)) AppendIfMissing(m_hostKeyAlgs, e);
    return true;
  });
}

// The order of registration counts twice: GetKexAlgs offers the names in this order, and Negotiate
// takes the first factory that knows the chosen name. A null factory or one for the other side is
// refused.
void StrellSshTransport::AddKexHandlerFactory(RefPtr<SshKexHandlerFactory> factory) {
  if (!factory || factory->ProtocolSide() != m_side) throw ProtocolSideConflict();
  m_kexFactories.push_back(factory);
}

// --- algorithm lists ----------------------------------------------------------------

basic_ncstring<WCHAR> StrellSshTransport::GetKexAlgs() {
  basic_ncstring<WCHAR> result;
  for (uint64_t i = 0; i < m_kexFactories.size(); ++i) {
    SshKexHandlerFactory& f = m_kexFactories[i].GetRef();
    // In the first exchange a factory is asked for its names whether usable or not; in later ones
    // those that are not usable are passed over.
    if (m_kexNr != 1 && !f.IsUsable()) continue;
    ForEachEntry(f.KexName(), [&](SeqPtr<WCHAR> e) {
      AppendIfMissing(result, e);
      return true;
    });
  }
  if (GroupExchangeGoesLast(m_xe->InitFlag(), m_side, m_peer)) result = MoveGroupExchangeLast(result.AsSeq());
  return result;
}

bool StrellSshTransport::GroupExchangeGoesLast(bool moduleFlag, int32_t side, const StrellSsh::PeerSoftware& peer) {
  // With the module's flag set, group-exchange names go last unless the
  // peer is one of our own libraries.
  return side == 1 && moduleFlag && peer.m_impl != 1 && peer.m_impl != 2;
}

basic_ncstring<WCHAR> StrellSshTransport::MoveGroupExchangeLast(SeqPtr<WCHAR> list) {
  const SeqPtr<WCHAR> gex =
      u"diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
      u"gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==";
  // The order inside both groups is kept.
  // "diffie-hellman-group-exchange-sha256,curve25519-sha256,ecdh-sha2-nistp256" becomes
  // "curve25519-sha256,ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256". With one group
  // empty no stray comma appears.
  basic_ncstring<WCHAR> front, back;
  ForEachEntry(list, [&](SeqPtr<WCHAR> e) {
    basic_ncstring<WCHAR>& to = CommaListContains(gex, e, 0) ? back : front;
    if (!to.empty()) to.push_back(u',');
    to.append(e);
    return true;
  });
  if (!back.empty()) {
    if (!front.empty()) front.push_back(u',');
    front.append(back.AsSeq());
  }
  return front;
}

// Works on a copy, so that "null" does not get into m_hostKeyAlgs. It is added at the end, as the
// last choice, when a factory taking part in this exchange can do without a host key; one such
// factory is enough.
basic_ncstring<WCHAR> StrellSshTransport::GetHostKeyAlgs() {
  basic_ncstring<WCHAR> result(m_hostKeyAlgs);
  for (uint64_t i = 0; i < m_kexFactories.size(); ++i) {
    SshKexHandlerFactory& f = m_kexFactories[i].GetRef();
    if (m_kexNr != 1 && !f.IsUsable()) continue;
    if (f.AllowsNullHostKey()) {
      AppendIfMissing(result, u"null");
      break;
    }
  }
  return result;
}

basic_ncstring<WCHAR> StrellSshTransport::GetCipherAlgs() {
  // Pending lists come first, which lets AlgsRekeyNeeded try them out before they are in force.
  // When SendKexInit calls this, KexInitPhase has already moved them to m_algs.
  const QtSshAlgs* algs = m_pendingAlgs ? m_pendingAlgs.Get() : m_algs.Get();
  basic_ncstring<WCHAR> base(algs ? TextOf(algs->m_cipherAlgs) : SeqPtr<WCHAR>());
  // OpenSSH before 6.4 fails on the AES-GCM names.
  if (!base.empty() && m_peer.m_impl == StrellSsh::kImplOpenSsh && m_peer.m_implVer.IsSet() &&
      !(m_peer.m_implVer >= StrellSsh::Ver::FromList({6, 4}))) {
    basic_ncstring<WCHAR> out;
    CommaListExcept(out, base.AsSeq(), u"aes256-gcm@openssh.com,aes128-gcm@openssh.com");
    return out;
  }
  return base;
}

// Matters after authentication and when the server has not used the delay-compression extension.
// One direction offering the name without "zlib" beside it is enough, since GetComprAlgs builds a
// single list for both directions.
bool StrellSshTransport::ZlibOpenSshAdjacent() const {
  if (!m_userAuthDone || PeerSentDelayCompression()) return false;
  return OffersZlibOpenSshAlone(m_remoteComprC2S.AsSeq()) || OffersZlibOpenSshAlone(m_remoteComprS2C.AsSeq());
}

basic_ncstring<WCHAR> StrellSshTransport::GetComprAlgs() {
  const QtSshAlgs* algs = m_pendingAlgs ? m_pendingAlgs.Get() : m_algs.Get();
  const SeqPtr<WCHAR> base = algs ? TextOf(algs->m_comprAlgs) : SeqPtr<WCHAR>();
  basic_ncstring<WCHAR> result;
  if (base.empty()) return result;
  // Before authentication the delay option hides the real list behind "none".
  // CompressionRekeyNeeded later notices the difference and can bring compression in through a
  // re-exchange.
  if (!m_userAuthDone && m_options->m_delayCompression) return basic_ncstring<WCHAR>(u"none");
  const bool adjacent = ZlibOpenSshAdjacent();
  ForEachEntry(base, [&](SeqPtr<WCHAR> e) {
    if (SameText(e, kZlibOpenSsh)) return true;
    AppendIfMissing(result, e);
    if (adjacent && SameText(e, kZlib)) AppendIfMissing(result, kZlibOpenSsh);
    return true;
  });
  return result;
}

// --- negotiation ---------------------------------------------------------------------

RefPtrConst<QtStr> StrellSshTransport::FirstCommon(SeqPtr<WCHAR> client, SeqPtr<WCHAR> server) {
  // The first argument's order decides, so the client's list belongs there. The result is a string
  // object even when nothing matches, which is why Negotiate can test empty() without a null
  // check.
  return NewText(CommaListFirstCommon(client, server));
}

void StrellSshTransport::NegotiateCompression(SeqPtr<WCHAR> local, RefPtrConst<QtStr>& in,
                                              RefPtrConst<QtStr>& out) const {
  in = FirstCommon(local, m_remoteComprS2C.AsSeq());
  // Outbound means client to server here, inbound server to client. The two directions are chosen
  // separately and may differ.
  out = FirstCommon(local, m_remoteComprC2S.AsSeq());
}

// Lets a listener change the host key order before our first KEXINIT is built. It waits inside the
// call for the answer, and does nothing when no one is linked to the request port.
void StrellSshTransport::ReorderHostKeyAlgs() {
  if (m_side != 1 || m_outReorderAlgs.Size() == 0) return;
  AutoInPort<QtStr> reply(this);
  RefPtr<QtOutPort<QtStr>> replyPort(new QtOutPort<QtStr>());
  StrellLinks links;
  links.Add(replyPort.Get(), &reply);
  StrellCtlST* ctl = GetController();
  ctl->AddLinks(links);
  PutQuantum(m_outReorderAlgs,
             RefPtr<QtSshReorderAlgs>(new QtSshReorderAlgs(NewText(m_hostKeyAlgs.AsSeq()), replyPort)));
  // The request alone holds the reply port now: a session that keeps the
  // order drops it, and the wait ends as abandoned.
  replyPort = RefPtr<QtOutPort<QtStr>>();
  RefPtr<Quantum> answer;
  bool abandoned = false;
  try {
    InPort* in = &reply;
    answer = ctl->WaitQuantum(&in, 1);
  } catch (WaitAbandoned&) {
    abandoned = true;
  }
  // Without an answer m_hostKeyAlgs keeps its order, as it does when the answer is not a text.
  if (abandoned) return;
  QtStr* order = answer.DynCast<QtStr>();
  if (order) m_hostKeyAlgs = ReorderAlgList(m_hostKeyAlgs.AsSeq(), order->AsSeq());
}

// Does not return: an unknown kind throws at once, a known one throws with code 3 after the
// message is put together. Local and remote are the lists that had no name in common.
void StrellSshTransport::ReportNoMutualAlg(SshAlgKind kind, SeqPtr<WCHAR> local, SeqPtr<WCHAR> remote) {
  SeqPtr<WCHAR> kindText;
  switch (kind) {
    case SshAlgKind::Kex:
      kindText = u"key exchange";
      break;
    case SshAlgKind::HostKey:
      kindText = u"host key";
      break;
    case SshAlgKind::CipherIn:
      kindText = u"inbound encryption";
      break;
    case SshAlgKind::CipherOut:
      kindText = u"outbound encryption";
      break;
    case SshAlgKind::MacIn:
      kindText = u"inbound MAC";
      break;
    case SshAlgKind::MacOut:
      kindText = u"outbound MAC";
      break;
    case SshAlgKind::ComprIn:
      kindText = u"inbound compression";
      break;
    case SshAlgKind::ComprOut:
      kindText = u"outbound compression";
      break;
    default:
      Unexpected(u"StrellSshTransport: unrecognized algorithm kind");
  }
  // The mismatch goes out before the throw and carries the full lists, while the message holds
  // shortened ones.
  if (m_outKexMismatch.Size() != 0)
    PutQuantum(m_outKexMismatch,
               RefPtr<QtSshKexMismatch>(new QtSshKexMismatch(m_kexStart, kind, NewText(local), NewText(remote))));
  basic_ncstring<WCHAR> msg(u"StrellSshTransport: no mutually supported ");
  msg.append(kindText);
  msg.append(u" algorithm. Local list: ");
  StrellSshTransportText::AppendBounded(msg, TranslateAlgList(2, local).AsSeq());
  msg.append(u". Remote list: ");
  StrellSshTransportText::AppendBounded(msg, TranslateAlgList(2, remote).AsSeq());
  msg.append(u".");
  Fail(ErrCls::LocalSshDisconn, 3, msg.AsSeq());
}

// Turns the two sets of lists into the m_neg names and finds the factory for the kex method. It
// names the host key lists to listeners before a missing match can throw, and checks the host key
// last, because whether one is needed depends on the factory found.
RefPtr<SshKexHandlerFactory> StrellSshTransport::Negotiate() {
  const basic_ncstring<WCHAR> localKex = Without(m_localKexAlgs.AsSeq(), kLocalKexMarkers);
  const basic_ncstring<WCHAR> remoteKex = Without(m_remoteKexAlgs.AsSeq(), kRemoteKexMarkers);
  // The markers were removed from both lists first. Otherwise one could be picked as a method, or
  // be taken for a side's first choice in the guess test below.
  m_negKexAlg = FirstCommon(localKex.AsSeq(), remoteKex.AsSeq());
  m_negHostKeyAlg = FirstCommon(m_localHostKeyAlgs.AsSeq(), m_remoteHostKeyAlgs.AsSeq());
  if (m_outHostKeyAlgs.Size() != 0)
    PutQuantum(m_outHostKeyAlgs,
               RefPtr<QtSshHostKeyAlgs>(new QtSshHostKeyAlgs(m_kexStart, NewText(m_localHostKeyAlgs.AsSeq()),
                                                             NewText(m_remoteHostKeyAlgs.AsSeq()))));

  // m_algs still holds the set our KEXINIT offered: KexInitPhase swaps in pending lists before
  // sending that packet, and lists that arrive later wait for the next exchange.
  const SeqPtr<WCHAR> macs = m_algs ? TextOf(m_algs->m_macAlgs) : SeqPtr<WCHAR>();
  m_negCipherAlgIn = FirstCommon(m_localCipherAlgs.AsSeq(), m_remoteCipherS2C.AsSeq());
  m_negCipherAlgOut = FirstCommon(m_localCipherAlgs.AsSeq(), m_remoteCipherC2S.AsSeq());
  m_negMacAlgIn = FirstCommon(macs, m_remoteMacS2C.AsSeq());
  m_negMacAlgOut = FirstCommon(macs, m_remoteMacC2S.AsSeq());
  NegotiateCompression(m_localComprAlgs.AsSeq(), m_negComprAlgIn, m_negComprAlgOut);

  if (m_negKexAlg->empty()) ReportNoMutualAlg(SshAlgKind::Kex, localKex.AsSeq(), remoteKex.AsSeq());
  if (m_negCipherAlgIn->empty())
    ReportNoMutualAlg(SshAlgKind::CipherIn, m_localCipherAlgs.AsSeq(), m_remoteCipherS2C.AsSeq());
  if (m_negCipherAlgOut->empty())
    ReportNoMutualAlg(SshAlgKind::CipherOut, m_localCipherAlgs.AsSeq(), m_remoteCipherC2S.AsSeq());
  if (m_negComprAlgIn->empty())
    ReportNoMutualAlg(SshAlgKind::ComprIn, m_localComprAlgs.AsSeq(), m_remoteComprS2C.AsSeq());
  if (m_negComprAlgOut->empty())
    ReportNoMutualAlg(SshAlgKind::ComprOut, m_localComprAlgs.AsSeq(), m_remoteComprC2S.AsSeq());

  // A cipher that authenticates its packets itself takes no MAC.
  const Xe::SymInfoData infoIn = m_xe->SymInfo(m_negCipherAlgIn->AsSeq(), SeqPtr<WCHAR>());
  // The ciphers must have been found by now, since their properties decide whether an empty MAC
  // result is an error. For a cipher that authenticates itself the MAC name is emptied even if
  // both sides share one.
  const Xe::SymInfoData infoOut = m_xe->SymInfo(m_negCipherAlgOut->AsSeq(), SeqPtr<WCHAR>());
  if (infoIn.authenticated)
    m_negMacAlgIn = NewText(SeqPtr<WCHAR>());
  else if (m_negMacAlgIn->empty())
    ReportNoMutualAlg(SshAlgKind::MacIn, macs, m_remoteMacS2C.AsSeq());
  if (infoOut.authenticated)
    m_negMacAlgOut = NewText(SeqPtr<WCHAR>());
  else if (m_negMacAlgOut->empty())
    ReportNoMutualAlg(SshAlgKind::MacOut, macs, m_remoteMacC2S.AsSeq());

  // The server's guessed first kex packet counts only when both of its
  // first choices are ours.
  m_skipNextKexPacket = false;
  if (m_remoteFirstKexPacketFollows) {
    // With "curve25519-sha256,ecdh-sha2-nistp256" from the server and the reverse order from us
    // the first entries differ, so the server's guess is wrong and its next kex packet has to be
    // dropped.
    const bool right = SameText(FirstEntry(remoteKex.AsSeq()), FirstEntry(localKex.AsSeq())) &&
                       SameText(FirstEntry(m_remoteHostKeyAlgs.AsSeq()), FirstEntry(m_localHostKeyAlgs.AsSeq()));
    if (!right) m_skipNextKexPacket = true;
  }

  RefPtr<SshKexHandlerFactory> factory;
  for (uint64_t i = 0; i < m_kexFactories.size() && !factory; ++i)
    if (CommaListContains(m_kexFactories[i]->KexName(), m_negKexAlg->AsSeq(), 0)) factory = m_kexFactories[i];
  if (!factory)
    Fail(ErrCls::LocalSshDisconn, 3,
         u"StrellSshTransport: a handler for the negotiated key exchange algorithm could not be found");

  // "null" is changed to an empty name, so that an exchange without a host key has one form from
  // here on. An empty name passes just when the factory allows it.
  if (SameText(m_negHostKeyAlg->AsSeq(), u"null")) m_negHostKeyAlg = NewText(SeqPtr<WCHAR>());
  if (m_negHostKeyAlg->empty() && !factory->AllowsNullHostKey())
    ReportNoMutualAlg(SshAlgKind::HostKey, m_localHostKeyAlgs.AsSeq(), m_remoteHostKeyAlgs.AsSeq());
  return factory;
}

// --- Work --------------------------------------------------------------------------------

int32_t StrellSshTransport::Work() {
  StrellCtlST* ctl = GetController();

  // 1. The handler's failure ends the transport with the handler's error.
  {
    InPort* in = &m_inKexError;
    RefPtr<Quantum> q = ctl->GetQuantum(&in, 1);
    // Taken before the other ports, so that nothing more is sent or negotiated once the handler
    // has failed.
    if (q) throw RelayedExit{RefPtr<QtError>(q.DynCast<QtError>())};
  }
  // 2. Options.
  {
    InPort* in = &m_inOptions;
    RefPtr<Quantum> q = ctl->GetQuantum(&in, 1);
    if (QtSshOptions* o = q.DynCast<QtSshOptions>()) {
      m_options = o;
      PutQuantum(m_outOptions, m_options);
    }
  }
  // 3. Lists to offer.
  {
    InPort* in = &m_inAlgs;
    RefPtr<Quantum> q = ctl->GetQuantum(&in, 1);
    if (QtSshAlgs* a = q.DynCast<QtSshAlgs>()) {
      // The lists stay pending until the next KEXINIT of ours is built. Clearing the flag gives
      // this new set one check by AlgsRekeyNeeded.
      m_pendingAlgs = a;
      m_algsRekeyChecked = false;
    }
  }
  // 4. The server role's notices; the client learns of success from the
  // USERAUTH_SUCCESS packet.
  if (m_inUserAuthSuccess.Size() != 0) ctl->UnlinkAndClear(&m_inUserAuthSuccess);
  if (m_inUserAuthSuccessSent.Size() != 0) ctl->UnlinkAndClear(&m_inUserAuthSuccessSent);
  // 5. Re-exchange requests.
  if (m_inKexTrigger.Size() != 0) {
    // Several requests melt into one flag. EndKex clears it, so a request that arrives while an
    // exchange is running is met by that exchange and does not cause a second one.
    m_inKexTrigger.Clear();
    m_kexTriggered = true;
  }
  // 6. The codec switched delayed compression.
  {
    InPort* in = &m_inNewCompressStateIn;
    RefPtr<QtSshNewCompressState> s(ctl->GetQuantum(&in, 1).DynCast<QtSshNewCompressState>());
    if (s) {
      // The names must follow the codec, because the tests for a re-exchange compare against them.
      // Left at "none" after a switch to "zlib", they would make a running compression look like a
      // change.
      m_negComprAlgIn = NewText(TextOf(s->m_newCompressAlg));
      // From now on HandleKexInit accepts a KEXINIT again after a delay-compression agreement.
      m_inboundNewCompressDone = true;
    }
    in = &m_inNewCompressStateOut;
    s = ctl->GetQuantum(&in, 1).DynCast<QtSshNewCompressState>();
    if (s) m_negComprAlgOut = NewText(TextOf(s->m_newCompressAlg));
  }
  // 7. The settings for the codec, then the local version line.
  if (m_state == kWaitLocalVersion && (m_inObfuscation.Size() != 0 || m_inLocalVersion.Size() != 0)) {
    InPort* in = &m_inObfuscation;
    RefPtr<Quantum> obfs = ctl->GetQuantum(&in, 1);
    // If the version line came without settings, default ones are sent in their place, so a linked
    // codec has them before the line. Both ports are then given up: the settings pass once per
    // connection.
    if (obfs)
      PutQuantum(m_outObfuscation, obfs);
    else if (m_outObfuscation.Size() != 0)
      PutQuantum(m_outObfuscation, RefPtr<QtSshObfuscation>(new QtSshObfuscation));
    ctl->UnlinkAndClear(&m_inObfuscation);
    ctl->RemoveOutPort(&m_outObfuscation);
    in = &m_inLocalVersion;
    RefPtr<Quantum> line = ctl->GetQuantum(&in, 1);
    if (QtStr* s = line.DynCast<QtStr>()) {
      m_localVersion = s;
      PutQuantum(m_outLocalVersion, line);
      ctl->UnlinkAndClear(&m_inLocalVersion);
      ctl->RemoveOutPort(&m_outLocalVersion);
      m_state = kWaitRemoteVersion;
    }
  }
  // 8. The server's version line starts the first key exchange.
  if (m_state == kWaitRemoteVersion) {
    InPort* in = &m_inRemoteVersion;
    RefPtr<QtStr> line(ctl->GetQuantum(&in, 1).DynCast<QtStr>());
    if (line) {
      m_remoteVersion = line;
      HandleRemoteVersion();
    }
  }

  for (;;) {
    KexInitPhase();  // 9
    PacketLoop();    // 10
    // 11. The handler's result. Once our NEWKEYS is out the call ends;
    // when the peer's NEWKEYS came first the exchange is complete and the
    // packets that waited for the new keys go through the loop again.
    if ((m_state == kKexRunning || m_state == kNewKeysReceived) && !m_kexResult) {
      const uint32_t before = m_state;
      if (HandleKexResult()) {
        if (m_state == kNewKeysSent) break;
        if (before == kNewKeysReceived && m_state == kIdle) continue;
      }
    }
    // 12. A re-exchange of our own, once authenticated.
    if (m_state == kIdle && m_userAuthDone && (m_kexTriggered || CompressionRekeyNeeded() || AlgsRekeyNeeded())) {
      StartLocalKex();
      // StartLocalKex just prepares the exchange. The next round sends the KEXINIT in this same
      // call.
      continue;
    }
    break;
  }

  // 13. Higher-layer packets before SERVICE_ACCEPT go nowhere; then EOF.
  ctl->ForwardQueued(&m_inUserAuthPacket, &m_outOtherPacket);
  ctl->ForwardQueued(&m_inConnectionPacket, &m_outOtherPacket);
  // EOF is looked at last, so that packets already queued are handled first: a DISCONNECT reached
  // by the loop ends the transport with the server's own reason instead of this one.
  if (m_inEof.Size() != 0) Fail(ErrCls::LocalSshDisconn, 10, u"StrellSshTransport: received EOF");
  return 0;
}

// Called from Work and again from PacketLoop after the server's KEXINIT, so the exchange starts
// whichever side's packet is second. Without lists to offer nothing is sent, and the phase waits
// for a later call.
void StrellSshTransport::KexInitPhase() {
  if (m_state != kKexInit) return;
  if (!m_kexInitSent) {
    if (m_pendingAlgs) {
      m_algs = m_pendingAlgs;
      m_pendingAlgs.Reset();
    }
    if (m_algs) SendKexInit();
  }
  if (m_kexInitSent && m_kexInitReceived) StartKex();
}

void StrellSshTransport::PacketLoop() {
  StrellCtlST* ctl = GetController();
  // kNewKeysReceived is left out on purpose: packets after the peer's NEWKEYS belong to the new
  // keys and stay queued until HandleKexResult has sent those. Before the version lines are
  // through, packets wait as well.
  while (m_state == kKexInit || m_state == kKexRunning || m_state == kNewKeysSent || m_state == kIdle) {
    InPort* in = &m_inTransportPacket;
    RefPtr<QtSshInPacket> packet(ctl->GetQuantum(&in, 1).DynCast<QtSshInPacket>());
    if (!packet) return;
    // A packet without data is treated as one with an empty payload, and the handlers then find
    // their fields missing.
    const SeqPtr<unsigned char> payload = packet->m_data ? packet->m_data->GetData() : SeqPtr<unsigned char>();
    switch (static_cast<uint8_t>(packet->m_type)) {
      case 1:
        // HandleDisconnect ends in a throw, so control does not run on into the next case.
        HandleDisconnect(payload);
      case 2:
        m_ignoreReceived = true;
        break;
      case 3:
        HandleUnimplemented(payload);
        break;
      case 4:
        HandleDebug(payload);
        break;
      case 5:
        HandleServiceRequest(payload);
        break;
      case 6:
        HandleServiceAccept(payload);
        break;
      case 7:
        HandleExtInfo(payload);
        break;
      case 20:
        HandleKexInit(packet->m_seqNr, payload);
        // Stored before KexInitPhase, because StartKex may run right there and passes both KEXINIT
        // packets to the handler.
        m_remoteKexInit = packet;
        KexInitPhase();
        break;
      case 21:
        if (!HandleNewKeys()) return;
        break;
      case 52:
        HandleUserAuthSuccess();
        break;
      default:
        HandleOtherPacket(packet);
        break;
    }
  }
}

// Opens an exchange from our side: a new number, the announcement and cleared flags. It must be
// called in kIdle, since it would otherwise drop the progress of a running exchange.
void StrellSshTransport::StartLocalKex() {
  ++m_kexNr;
  m_kexStart = new QtSshKexStart(m_kexNr, SshKexTriggerType::Local);
  PutQuantum(m_outKexStart, m_kexStart);
  m_state = kKexInit;
  m_kexInitSent = false;
  m_kexInitReceived = false;
}

void StrellSshTransport::SendPacket(SshMsg type, datavect<unsigned char>&& payload) {
  PutQuantum(m_outPacket, RefPtr<QtSshOutPacket>(
                              new QtSshOutPacket(type, NewBytes(static_cast<datavect<unsigned char>&&>(payload)))));
}

// --- the key-exchange cycle ---------------------------------------------------------------

void StrellSshTransport::HandleRemoteVersion() {
  // The peer has to be identified before the lists are built, because the order of the kex
  // methods, the ciphers offered and the sending of EXT_INFO depend on it.
  m_peer = StrellSsh::IdentifyPeer(m_remoteVersion);
  m_kexStart = new QtSshKexStart(m_kexNr, SshKexTriggerType::First);
  PutQuantum(m_outKexStart, m_kexStart);
  m_state = kKexInit;
  m_kexInitSent = false;
  m_kexInitReceived = false;
  ReorderHostKeyAlgs();
}

void StrellSshTransport::SendKexInit() {
  m_localKexAlgs = GetKexAlgs();
  if (m_localKexAlgs.empty()) Unexpected(u"StrellSshTransport: no key exchange algorithms to present");
  // The markers are added after the test for an empty list; otherwise a list made up of signals
  // alone would pass as one with methods.
  AppendIfMissing(m_localKexAlgs, kStrictC);
  // ext-info-c is left out once the user is authenticated, when HandleExtInfo no longer accepts an
  // EXT_INFO.
  if (!m_userAuthDone) AppendIfMissing(m_localKexAlgs, kExtInfoC);
  m_localHostKeyAlgs = GetHostKeyAlgs();
  if (m_localHostKeyAlgs.empty()) Unexpected(u"StrellSshTransport: no host key algorithms to present");
  m_localCipherAlgs = GetCipherAlgs();
  if (m_localCipherAlgs.empty()) Unexpected(u"StrellSshTransport: no encryption algorithms to present");
  m_localComprAlgs = GetComprAlgs();
  if (m_localComprAlgs.empty()) Unexpected(u"StrellSshTransport: no compression algorithms to present");

  const SeqPtr<WCHAR> macs = m_algs ? TextOf(m_algs->m_macAlgs) : SeqPtr<WCHAR>();
  datavect<unsigned char> payload;
  // Room for the 16 cookie bytes, ten length words of 4 bytes, and 5 bytes for the flag and the
  // reserved word: 61 in all. A UTF-16 unit takes at most 3 bytes in UTF-8, hence the factor;
  // cipher, MAC and compression lists count twice, once per direction.
  payload.reserve(16 + 10 * 4 + 5 +
                  3 * (m_localKexAlgs.size() + m_localHostKeyAlgs.size() + 2 * m_localCipherAlgs.size() +
                       2 * macs.size() + 2 * m_localComprAlgs.size()));
  {
    BvectEncodeContext ctx(&payload);
    unsigned char cookie[16];
    m_xe->GenRandomBytes(cookie, sizeof cookie);
    EncodeBytes(ctx, cookie, sizeof cookie);
    // The order is fixed by the protocol: kex, host key, then client-to-server and
    // server-to-client for ciphers, MACs, compression and languages. We offer the same list both
    // ways and no languages. The message type is not part of this payload.
    PutNameList(ctx, m_localKexAlgs.AsSeq());
    PutNameList(ctx, m_localHostKeyAlgs.AsSeq());
    PutNameList(ctx, m_localCipherAlgs.AsSeq());
    PutNameList(ctx, m_localCipherAlgs.AsSeq());
    PutNameList(ctx, macs);
    PutNameList(ctx, macs);
    PutNameList(ctx, m_localComprAlgs.AsSeq());
    PutNameList(ctx, m_localComprAlgs.AsSeq());
    PutNameList(ctx, SeqPtr<WCHAR>());
    PutNameList(ctx, SeqPtr<WCHAR>());
    // The zero byte says that no guessed kex packet follows ours; the word after it is the
    // protocol's reserved field.
    EncodeByte(ctx, 0);
    EncodeWord32(ctx, 0);
    // The encoder collects its errors instead of throwing, so they must be looked at before the
    // packet is used.
    if (ctx.MessageCount() != 0) Unexpected(ctx.Join(u"- ", u"\n").AsSeq());
  }

  RefPtr<QtSshOutPacket> packet(
      new QtSshOutPacket(SshMsg::KexInit, NewBytes(static_cast<datavect<unsigned char>&&>(payload))));
  // Kept because the handler receives this very packet in StartKex: the exchange hash covers both
  // KEXINIT payloads, and a rebuilt one would have another cookie.
  m_localKexInit = packet;
  PutQuantum(m_outPacket, packet);
  m_kexInitSent = true;
}

void StrellSshTransport::HandleKexInit(uint32_t seqNr, SeqPtr<unsigned char> payload) {
  // In kKexInit this is the server's part of an exchange already opened; in kIdle the server opens
  // one itself, which gets its own number and start object below. In the remaining states it is an
  // error.
  if (m_state != kKexInit && m_state != kIdle)
    ProtocolError(u"StrellSshTransport: SshMsg.KexInit received when key exchange already in progress");
  if (m_state == kIdle) {
    ++m_kexNr;
    m_kexStart = new QtSshKexStart(m_kexNr, SshKexTriggerType::Remote);
    PutQuantum(m_outKexStart, m_kexStart);
    m_state = kKexInit;
    m_kexInitSent = false;
  }
  m_kexInitReceived = true;
  // Once both sides have sent delay-compression, a KEXINIT is refused until the codec has reported
  // the inbound switch. The two would otherwise settle compression at the same time.
  if (m_delayCompressionOffer && PeerSentDelayCompression() && !m_inboundNewCompressDone)
    ProtocolError(u"StrellSshTransport: SshMsg.KexInit received in conflict with delayed compression negotiation");

  SshKexInitLists lists;
  basic_ncstring<WCHAR> error;
  // Handed to ParseKexInit together with the sequence number it captures. The result in
  // m_kexStrict holds for later exchanges too, because they return here without touching it.
  auto strictKex = [&](const SshKexInitLists& l) {
    // Strict key exchange is decided by the server's first KEXINIT only.
    if (m_kexNr != 1) return;
    if (CommaListContains(l.m_kex.AsSeq(), kStrictS, 0)) {
      m_kexStrict = true;
      if (seqNr != 0)
        ProtocolError(
            u"StrellSshTransport: Received SshMsg.KexInit enables strict key exchange, but is not the first "
            u"received packet");
    } else if (m_options->m_requireStrictKex) {
      ProtocolError(u"StrellSshTransport: strict key exchange is required but not supported by peer");
    }
  };
  if (!ParseKexInit(payload, lists, strictKex, error)) ProtocolError(error.AsSeq());
  // The stored lists are replaced after the whole packet was parsed, so the ones in use do not mix
  // with those of a packet that failed.
  m_remoteKexAlgs = static_cast<basic_ncstring<WCHAR>&&>(lists.m_kex);
  m_remoteHostKeyAlgs = static_cast<basic_ncstring<WCHAR>&&>(lists.m_hostKey);
  m_remoteCipherC2S = static_cast<basic_ncstring<WCHAR>&&>(lists.m_cipherC2S);
  m_remoteCipherS2C = static_cast<basic_ncstring<WCHAR>&&>(lists.m_cipherS2C);
  m_remoteMacC2S = static_cast<basic_ncstring<WCHAR>&&>(lists.m_macC2S);
  m_remoteMacS2C = static_cast<basic_ncstring<WCHAR>&&>(lists.m_macS2C);
  m_remoteComprC2S = static_cast<basic_ncstring<WCHAR>&&>(lists.m_comprC2S);
  m_remoteComprS2C = static_cast<basic_ncstring<WCHAR>&&>(lists.m_comprS2C);
  m_remoteLangC2S = static_cast<basic_ncstring<WCHAR>&&>(lists.m_langC2S);
  m_remoteLangS2C = static_cast<basic_ncstring<WCHAR>&&>(lists.m_langS2C);
  m_remoteFirstKexPacketFollows = lists.m_firstKexPacketFollows;
}

// Negotiates, then creates the handler for the chosen method and wires it up. Negotiate throws
// when there is no match, so no handler is added in that case.
void StrellSshTransport::StartKex() {
  RefPtr<SshKexHandlerFactory> factory = Negotiate();
  OwnPtr<StrellSshKexHandler> handler = factory->CreateHandler(m_negKexAlg->AsSeq());
  StrellSshKexHandler& h = *handler.p_;
  h.SetVerifiedHostKey(m_verifiedHostKey);
  // The hash comes from the handler, so that DeriveKey uses the one that belongs to the negotiated
  // method. It lives until EndKex.
  m_exchangeHash = h.CreateHash();
  StrellLinks links;
  links.Add(&m_outKexInfo, &h.m_inKexInfo);
  links.Add(&m_outKexPacket, &h.m_inPacket);
  links.Add(&h.GetErrorOutPort(), &m_inKexError);
  links.Add(&h.m_outKexResult, &m_inKexResult);
  StrellCtlST* ctl = GetController();
  // The controller takes ownership of the handler here; the reference h stays in use for the links
  // that follow.
  ctl->AddComponent(OwnPtr<StrellComponent>(handler.Release()), SeqPtr<WCHAR>(u"kexHandler"), links,
                    ComponentRole::Dependent);
  ctl->LinkOutPort(&h.m_outPacket, &m_outPacket);
  ctl->LinkOutPort(&h.m_outXeAddInfo, &m_outXeAddInfo);
  // Sent last: this quantum gives the handler its input, and by now its result, error and packet
  // ports are linked.
  PutQuantum(m_outKexInfo, RefPtr<QtSshKexInfo>(new QtSshKexInfo(m_kexNr, m_localVersion, m_remoteVersion,
                                                                 m_localKexInit, m_remoteKexInit, m_negKexAlg,
                                                                 m_negHostKeyAlg, RefPtr<SshSigner>())));
  m_state = kKexRunning;
}

void StrellSshTransport::HandleOtherPacket(const RefPtr<QtSshInPacket>& packet) {
  const uint8_t type = static_cast<uint8_t>(packet->m_type);
  // Numbers below 30 that PacketLoop has no case for are passed on unread. From 30 upward the
  // packet is for the kex method and needs a running handler.
  if (type < 30) {
    PutQuantum(m_outOtherPacket, packet);
    return;
  }
  if (m_state != kKexRunning)
    ProtocolError(u"StrellSshTransport: key exchange method packet received when key exchange not in progress");
  if (m_skipNextKexPacket) {
    // The dropped guess is not counted, so the comparison in HandleKexResult still comes out even.
    m_skipNextKexPacket = false;
    return;
  }
  PutQuantum(m_outKexPacket, packet);
  ++m_nrKexPackets;
}

// Finishes our half of the exchange and answers false while there is no result. Storing the result
// also stops Work from coming here again before EndKex has cleared it.
bool StrellSshTransport::HandleKexResult() {
  InPort* in = &m_inKexResult;
  RefPtr<QtSshKexResult> result(GetController()->GetQuantum(&in, 1).DynCast<QtSshKexResult>());
  if (!result) return false;
  m_kexResult = result;
  // Each kex packet passed on must have been used. With 3 received and 2 processed the server sent
  // one too many, a protocol error; more processed than received can only be an internal fault.
  const uint64_t n = m_nrKexPackets, p = result->m_nrInPacketsProcessed;
  if (p > n) Unexpected(u"StrellSshTransport: more key exchange packets were processed than received");
  if (p < n) {
    basic_ncstring<WCHAR> msg(
        u"StrellSshTransport: unexpected, superfluous key exchange packets were received. Received ");
    AppendDecimal(msg, n);
    msg.append(u", expected ");
    AppendDecimal(msg, p);
    ProtocolError(msg.AsSeq());
  }
  m_nrKexPackets = 0;
  // The hash of the first exchange stays the session identifier for the whole connection. A
  // re-exchange brings a new hash but leaves this one, which enters every key derived later.
  if (!m_sessionId) {
    m_sessionId = result->m_h;
    PutQuantum(m_outSessionId, RefPtr<QtSshSessionId>(new QtSshSessionId(m_sessionId)));
  }
  // NEWKEYS still belongs to the old keys, so it goes out before the new outbound keys are handed
  // over. EXT_INFO follows them and is thus protected by the new ones.
  SendPacket(SshMsg::NewKeys, datavect<unsigned char>());
  PutQuantum(m_outOutKexDone, RefPtr<QtSshOutKexDone>(new QtSshOutKexDone(
                                  m_kexStart, m_negKexAlg, m_negHostKeyAlg, m_negCipherAlgOut, m_negMacAlgOut,
                                  m_negComprAlgOut, result->m_dhGroupInfo, m_kexStrict)));
  SendOutboundKeys();
  SendExtInfo();
  // In kKexRunning the peer's NEWKEYS is still to come, and HandleNewKeys will finish. In
  // kNewKeysReceived it has already been here without keys to switch to, so the inbound half is
  // made up for now.
  if (m_state == kKexRunning) {
    m_state = kNewKeysSent;
  } else if (m_state == kNewKeysReceived) {
    // Must come before EndKex, which drops the secret and the hash that the derivation needs.
    SendInboundKeys();
    EndKex();
  }
  return true;
}

// Answers true when the exchange is complete and reading may go on, false when the handler's
// result is still missing and the loop has to stop.
bool StrellSshTransport::HandleNewKeys() {
  if (m_state != kKexRunning && m_state != kNewKeysSent)
    ProtocolError(u"StrellSshTransport: SshMsg.NewKeys received when key exchange not in progress");
  if (m_kexNr == 1) {
    // Prefix truncation (CVE-2023-48795): a server that slipped packets in
    // before or during the first exchange is refused where the negotiated
    // algorithms would let an attacker hide that.
    SeqPtr<WCHAR> problem;
    if (m_remoteKexInit && m_remoteKexInit->m_seqNr != 0)
      problem = u" sent SshMsg.KexInit as non-first packet";
    else if (m_ignoreReceived)
      problem = u" sent SshMsg.Ignore during first key exchange";
    if (!problem.empty()) {
      // With strict key exchange either finding ends the connection. Without it the negotiated
      // cipher and MAC decide below, and with others the exchange goes on.
      if (m_kexStrict) {
        basic_ncstring<WCHAR> msg(u"Strict key exchange is enabled, but remote peer");
        msg.append(problem);
        ProtocolError(msg.AsSeq());
      }
      SeqPtr<WCHAR> weak;
      const SeqPtr<WCHAR> chacha = u"chacha20-poly1305@openssh.com";
      const SeqPtr<WCHAR> etm = u"-etm@openssh.com";
      auto isEtm = [&](SeqPtr<WCHAR> mac) {
        return mac.size() >= etm.size() &&
               SameText(SeqPtr<WCHAR>(mac.data() + mac.size() - etm.size(), etm.size()), etm);
      };
      if (SameText(TextOf(m_negCipherAlgIn), chacha) || SameText(TextOf(m_negCipherAlgOut), chacha))
        weak = u" the chacha20-poly1305 encryption algorithm";
      else if (isEtm(TextOf(m_negMacAlgIn)) || isEtm(TextOf(m_negMacAlgOut)))
        weak = u" an Encrypt-then-MAC data integrity algorithm";
      if (!weak.empty()) {
        basic_ncstring<WCHAR> msg(u"Remote peer");
        msg.append(problem);
        msg.append(u", but the key exchange negotiated");
        msg.append(weak);
        msg.append(u" which is vulnerable to CVE-2023-48795 (Terrapin) when not using strict key exchange");
        ProtocolError(msg.AsSeq());
      }
    }
  }
  PutQuantum(m_outInKexDone,
             RefPtr<QtSshInKexDone>(new QtSshInKexDone(m_kexStart, m_negKexAlg, m_negHostKeyAlg, m_negCipherAlgIn,
                                                       m_negMacAlgIn, m_negComprAlgIn, m_kexStrict)));
  if (m_state == kNewKeysSent) {
    SendInboundKeys();
    EndKex();
    return true;
  }
  // The inbound keys cannot be derived without the handler's result. This state records that
  // NEWKEYS is in, and HandleKexResult picks up from it.
  m_state = kNewKeysReceived;
  return false;
}

// Makes one key as RFC 4253 describes: the first block hashes K, H, the letter and the session
// identifier, further blocks hash K, H and all the bytes so far. For 64 bytes from a 32-byte
// digest the loop runs once; for 32 from a 20-byte digest it makes 40 and cuts off 8.
datavect<unsigned char> StrellSshTransport::DeriveKey(unsigned char letter, uint64_t length) {
  Xe::Hash& hash = m_exchangeHash.GetRef();
  const SeqPtr<unsigned char> k = m_kexResult->m_k ? m_kexResult->m_k->GetData() : SeqPtr<unsigned char>();
  const SeqPtr<unsigned char> h = m_kexResult->m_h ? m_kexResult->m_h->GetData() : SeqPtr<unsigned char>();
  const SeqPtr<unsigned char> sid = m_sessionId ? m_sessionId->GetData() : SeqPtr<unsigned char>();
  const uint64_t digest = hash.DigestSize();
  datavect<unsigned char> out;
  out.resize(digest);
  // K goes in with its length word in front, the wire form of an mpint, while H and the session
  // identifier go in bare. Both sides must hash the same bytes or the keys differ.
  hash.UpdateWord32(static_cast<uint32_t>(k.size()));
  hash.Update(k);
  hash.Update(h);
  hash.Update(SeqPtr<unsigned char>(&letter, 1));
  hash.Update(sid);
  hash.Digest(out.p_, static_cast<DWORD>(digest));
  while (out.size() < length) {
    const uint64_t have = out.size();
    hash.UpdateWord32(static_cast<uint32_t>(k.size()));
    hash.Update(k);
    hash.Update(h);
    // The earlier bytes are hashed before out grows, since resizing may move them. The address for
    // the new block is taken afterwards for the same reason.
    hash.Update(SeqPtr<unsigned char>(out.p_, have));
    out.resize(have + digest);
    hash.Digest(out.p_ + have, static_cast<DWORD>(digest));
  }
  out.resize(length);
  return out;
}

RefPtr<QtSshKeyMaterial> StrellSshTransport::DeriveKeys(const RefPtrConst<QtStr>& cipher, const RefPtrConst<QtStr>& mac,
                                                        const RefPtrConst<QtStr>& compr, const char (&letters)[4]) {
  // The three letters stand for IV, cipher key and MAC key, in this order; the array's fourth
  // element is the terminator. Where the cipher needs no IV or there is no MAC key, an empty byte
  // object goes out in its place.
  const Xe::SymInfoData info = m_xe->SymInfo(TextOf(cipher), TextOf(mac));
  datavect<unsigned char> iv, key, macKey;
  if (info.ivLength) iv = DeriveKey(static_cast<unsigned char>(letters[0]), info.ivLength);
  key = DeriveKey(static_cast<unsigned char>(letters[1]), info.keyLength);
  if (info.macKeyLength) macKey = DeriveKey(static_cast<unsigned char>(letters[2]), info.macKeyLength);
  return RefPtr<QtSshKeyMaterial>(new QtSshKeyMaterial(cipher, NewBytes(static_cast<datavect<unsigned char>&&>(iv)),
                                                       NewBytes(static_cast<datavect<unsigned char>&&>(key)), mac,
                                                       NewBytes(static_cast<datavect<unsigned char>&&>(macKey)), compr,
                                                       m_kexStrict));
}

// B, D and F are the protocol's letters for server to client, which is inbound for a client.
// Swapping them with those of SendOutboundKeys would leave the two sides with different keys.
void StrellSshTransport::SendInboundKeys() {
  PutQuantum(m_outKeyMaterialIn, DeriveKeys(m_negCipherAlgIn, m_negMacAlgIn, m_negComprAlgIn, "BDF"));
}

void StrellSshTransport::SendOutboundKeys() {
  PutQuantum(m_outKeyMaterialOut, DeriveKeys(m_negCipherAlgOut, m_negMacAlgOut, m_negComprAlgOut, "ACE"));
}

// Called when both directions have their keys. The secret and the hash are dropped, while the
// negotiated names, the remote lists and the session identifier stay for the checks and exchanges
// to come.
void StrellSshTransport::EndKex() {
  m_kexStart.Reset();
  m_kexResult.Reset();
  m_exchangeHash.Reset();
  m_kexTriggered = false;
  m_state = kIdle;
}

bool StrellSshTransport::CompressionRekeyNeeded() {
  if (!m_userAuthDone || m_comprRekeyChecked) return false;
  // Set before the outcome is known, so the question is asked once. Otherwise it would come up
  // again each time Work finds the transport idle.
  m_comprRekeyChecked = true;
  // When the server sent delay-compression, the extension takes care of the switch and no
  // re-exchange is needed for it.
  if (PeerSentDelayCompression()) return false;
  const basic_ncstring<WCHAR> now = GetComprAlgs();
  if (SameText(now.AsSeq(), m_localComprAlgs.AsSeq())) return false;
  RefPtrConst<QtStr> in, out;
  NegotiateCompression(now.AsSeq(), in, out);
  return !SameCompression(TextOf(in), TextOf(m_negComprAlgIn)) ||
         !SameCompression(TextOf(out), TextOf(m_negComprAlgOut));
}

// Tries the pending lists against the server's lists from the last exchange, without sending
// anything. On a negative answer they remain pending and are offered in the next exchange,
// whatever causes it.
bool StrellSshTransport::AlgsRekeyNeeded() {
  if (!m_pendingAlgs || m_algsRekeyChecked) return false;
  m_algsRekeyChecked = true;
  const QtSshAlgs& p = m_pendingAlgs.GetRef();
  const QtSshAlgs* a = m_algs.Get();
  // The same three lists again cannot change the outcome, so the trial is skipped.
  if (a && SameText(TextOf(p.m_cipherAlgs), TextOf(a->m_cipherAlgs)) &&
      SameText(TextOf(p.m_macAlgs), TextOf(a->m_macAlgs)) && SameText(TextOf(p.m_comprAlgs), TextOf(a->m_comprAlgs)))
    return false;
  const basic_ncstring<WCHAR> ciphers = GetCipherAlgs();
  const basic_ncstring<WCHAR> comprs = GetComprAlgs();
  const SeqPtr<WCHAR> macs = TextOf(p.m_macAlgs);
  const SeqPtr<WCHAR> cipherIn = CommaListFirstCommon(ciphers.AsSeq(), m_remoteCipherS2C.AsSeq());
  const SeqPtr<WCHAR> cipherOut = CommaListFirstCommon(ciphers.AsSeq(), m_remoteCipherC2S.AsSeq());
  const SeqPtr<WCHAR> macIn = CommaListFirstCommon(macs, m_remoteMacS2C.AsSeq());
  const SeqPtr<WCHAR> macOut = CommaListFirstCommon(macs, m_remoteMacC2S.AsSeq());
  RefPtrConst<QtStr> comprIn, comprOut;
  NegotiateCompression(comprs.AsSeq(), comprIn, comprOut);
  return !SameText(cipherIn, TextOf(m_negCipherAlgIn)) || !SameText(cipherOut, TextOf(m_negCipherAlgOut)) ||
         !SameText(macIn, TextOf(m_negMacAlgIn)) || !SameText(macOut, TextOf(m_negMacAlgOut)) ||
         !SameCompression(TextOf(comprIn), TextOf(m_negComprAlgIn)) ||
         !SameCompression(TextOf(comprOut), TextOf(m_negComprAlgOut));
}

// --- transport messages -------------------------------------------------------------------

void StrellSshTransport::SendExtInfo() {
  // The flag is set at the end, when the packet is out. If one of the next tests prevents sending,
  // a later exchange tries again with the server's newest kex list.
  if (m_extInfoSent) return;
  if (!CommaListContains(m_remoteKexAlgs.AsSeq(), kExtInfoS, 0)) return;
  const SshSendExtInfo send = m_options->m_sendExtInfo;
  if (send == SshSendExtInfo::No) return;
  // Yes sends without regard to the peer and No not at all; any other setting leaves the decision
  // to what is known about the peer's software.
  if (send != SshSendExtInfo::Yes && !StrellSsh::PeerAcceptsDefaultExtInfo(1, m_peer)) return;

  // If the server's value was not understood, we declare no support, and the entry is then left
  // out of the packet. Otherwise an unspecified option counts as Supported and the rest are taken
  // as set.
  if (m_peerExtInfo && m_peerExtInfo->m_noFlowControl == SshNoFlowControl::Unrecognized) {
    m_localNoFlowControl = SshNoFlowControl::Unsupported;
  } else {
    switch (m_options->m_noFlowControl) {
      case SshNoFlowControl::Unspecified:
        m_localNoFlowControl = SshNoFlowControl::Supported;
        break;
      case SshNoFlowControl::Unsupported:
      case SshNoFlowControl::Preferred:
      case SshNoFlowControl::Supported:
        m_localNoFlowControl = m_options->m_noFlowControl;
        break;
      default:
        Unexpected(u"StrellSshTransport: unrecognized local no-flow-control option");
    }
  }

  const SeqPtr<WCHAR> offered = m_algs ? TextOf(m_algs->m_comprAlgs) : SeqPtr<WCHAR>();
  basic_ncstring<char> delayList;
  // The offer needs "zlib" among our lists, a peer that passes the software test, and at least one
  // direction not yet using "zlib". Where both already do, there is nothing left to delay.
  if (CommaListContains(offered, kZlib, 0) &&
      !(SameText(TextOf(m_negComprAlgIn), kZlib) && SameText(TextOf(m_negComprAlgOut), kZlib)) &&
      StrellSsh::NotOpenSsh70To75(m_peer)) {
    const basic_ncstring<WCHAR> list = CommaListIntersect(u"zlib,none", offered);
    m_delayCompressionOffer = NewText(list.AsSeq());
    if (!Utf16ToUtf8(list.AsSeq(), delayList)) Unexpected(u"StrellSshTransport: invalid delay-compression list");
  }

  datavect<unsigned char> elevation, noFlow, delay;
  elevation.push_back(static_cast<unsigned char>(static_cast<uint32_t>(m_options->m_elevation) & 0xFF));
  if (m_localNoFlowControl != SshNoFlowControl::Unsupported)
    noFlow.push_back(static_cast<unsigned char>(static_cast<uint32_t>(m_localNoFlowControl) & 0xFF));
  if (m_delayCompressionOffer) {
    // The value is two name-lists, one per direction, and we send the same one twice. For "zlib"
    // that makes two times 4 + 4 bytes, 16 in all; the whole is then wrapped as a string by put.
    BvectEncodeContext d(&delay);
    EncodeString(d, delayList.data(), delayList.size());
    EncodeString(d, delayList.data(), delayList.size());
    if (d.MessageCount() != 0) Unexpected(d.Join(u"- ", u"\n").AsSeq());
  }

  // Must agree with the put calls below, as the receiver reads this many pairs. Three are fixed
  // and two depend on the conditions repeated there, so the count runs from 3 to 5.
  const uint32_t count = 3 + (noFlow.empty() ? 0 : 1) + (m_delayCompressionOffer ? 1 : 0);
  datavect<unsigned char> payload;
  payload.reserve(4 + 5 * 8 + 64 + delay.size());
  {
    BvectEncodeContext ctx(&payload);
    auto put = [&](const char* name, const datavect<unsigned char>& value) {
      uint64_t n = 0;
      while (name[n]) ++n;
      EncodeString(ctx, name, n);
      EncodeString(ctx, value.p_, value.size());
    };
    EncodeWord32(ctx, count);
    put("elevation", elevation);
    put("ext-auth-info", datavect<unsigned char>());
    put("global-requests-ok", datavect<unsigned char>());
    if (!noFlow.empty()) put("no-flow-control", noFlow);
    if (m_delayCompressionOffer) put("delay-compression", delay);
    if (ctx.MessageCount() != 0) Unexpected(ctx.Join(u"- ", u"\n").AsSeq());
  }
  SendPacket(SshMsg::ExtInfo, static_cast<datavect<unsigned char>&&>(payload));
  m_extInfoSent = true;
  StartDelayedCompression();
}

void StrellSshTransport::HandleExtInfo(SeqPtr<unsigned char> payload) {
  // An EXT_INFO right behind the peer's NEWKEYS does not fail here even when our result is late:
  // PacketLoop leaves it queued until the exchange has ended.
  if (m_state != kIdle) ProtocolError(u"StrellSshTransport: SshMsg.ExtInfo received while key exchange in progress");
  if (m_userAuthDone) ProtocolError(u"StrellSshTransport: SshMsg.ExtInfo received after SshMsg.UserAuthSuccess");
  RefPtr<QtSshExtInfo> info(new QtSshExtInfo);
  basic_ncstring<WCHAR> error;
  if (!ParseExtInfo(payload, info.GetRef(), error)) ProtocolError(error.AsSeq());
  m_peerExtInfo = info;
  PutQuantum(m_outExtInfo, info);
  // Called here and after our own EXT_INFO, because the agreement needs both packets and either
  // may be the second.
  StartDelayedCompression();
}

void StrellSshTransport::StartDelayedCompression() {
  RefPtrConst<QtStr> in, out;
  // Our list is the client's and its order decides: "zlib,none" against "none,zlib" gives "zlib".
  // While one of the two offers is missing, both names stay null and the codec is told so.
  if (m_delayCompressionOffer && PeerSentDelayCompression()) {
    in = FirstCommon(m_delayCompressionOffer->AsSeq(), TextOf(m_peerExtInfo->m_delayCompressionS2C));
    out = FirstCommon(m_delayCompressionOffer->AsSeq(), TextOf(m_peerExtInfo->m_delayCompressionC2S));
  }
  PutQuantum(m_outNewCompressStateIn, RefPtr<QtSshNewCompressState>(new QtSshNewCompressState(in)));
  PutQuantum(m_outNewCompressStateOut, RefPtr<QtSshNewCompressState>(new QtSshNewCompressState(out)));
}

void StrellSshTransport::HandleUserAuthSuccess() {
  if (m_state != kIdle) return;
  // From here on our KEXINIT drops ext-info-c, an EXT_INFO is refused, the full compression list
  // may be offered, and Work may start exchanges of its own.
  m_userAuthDone = true;
  SendExtensions();
  // Depends on both sides having sent the extension, not on the result, so the packet goes out
  // even if the common choice is "none".
  if (m_delayCompressionOffer && PeerSentDelayCompression()) SendPacket(SshMsg::NewCompress, datavect<unsigned char>());
}

void StrellSshTransport::SendExtensions() {
  RefPtr<QtSshExtensions> ext(new QtSshExtensions);
  // Without an EXT_INFO from the server the extensions still go out, with their default values, so
  // the receiver gets its answer in each case.
  if (m_peerExtInfo) {
    if (m_peerExtInfo->m_noFlowControlNonStdValDesc)
      ext->m_noFlowControlNonStdValDesc = m_peerExtInfo->m_noFlowControlNonStdValDesc;
    const SshNoFlowControl server = m_peerExtInfo->m_noFlowControl;
    const SshNoFlowControl local = m_localNoFlowControl;
    // One side has to prefer it and the other at least support it. Preferred with Supported works
    // both ways round, as does Preferred twice; Supported on both sides is not enough.
    ext->m_noFlowControl = (server == SshNoFlowControl::Preferred &&
                            (local == SshNoFlowControl::Preferred || local == SshNoFlowControl::Supported)) ||
                           (server == SshNoFlowControl::Supported && local == SshNoFlowControl::Preferred);
  }
  PutQuantum(m_outExtensions, ext);
}

void StrellSshTransport::HandleServiceAccept(SeqPtr<unsigned char> payload) {
  if (m_state != kIdle)
    ProtocolError(u"StrellSshTransport: SshMsg.ServiceAccept received while key exchange in progress");
  // The ports are re-routed below, which must happen once, so a second SERVICE_ACCEPT is refused.
  if (m_serviceAccepted) ProtocolError(u"StrellSshTransport: SshMsg.ServiceAccept already received");
  StaticDecodeContext ctx(payload);
  datavect<unsigned char> name;
  if (!ReadString(ctx, 507, name))
    ProtocolError(u"StrellSshTransport: premature end of received SshMsg.ServiceAccept at service name");
  if (!BytesAre(BytesOf(name), "ssh-userauth"))
    ProtocolError(u"StrellSshTransport: unrecognized service name in SshMsg.ServiceAccept, expecting 'ssh-userauth'");
  // Sent before the re-routing, so the acceptance is on its way before the first packets that
  // depend on it.
  PutQuantum(m_outServiceAccept, RefPtr<QtSshServiceAccept>(new QtSshServiceAccept(NewText(u"ssh-userauth"))));
  // From now on the decoder's higher-layer packets go to the user
  // authentication directly, queued ones first.
  StrellCtlST* ctl = GetController();
  ctl->Bypass(&m_inUserAuthPacket, &m_outUserAuthPacket);
  ctl->Bypass(&m_inConnectionPacket, &m_outConnectionPacket);
  m_serviceAccepted = true;
}

void StrellSshTransport::HandleServiceRequest(SeqPtr<unsigned char>) {
  ProtocolError(u"StrellSshTransport: SshMsg.ServiceRequest received and we are not in a server role");
}

// Ends the transport with the server's reason and text; it does not return. The RemoteSshDisconn
// class tells this apart from the errors raised on our side.
void StrellSshTransport::HandleDisconnect(SeqPtr<unsigned char> payload) {
  StaticDecodeContext ctx(payload);
  uint32_t reason = 0;
  // A payload too short for the reason gives 0, and a description that is missing or not valid
  // UTF-8 gives an empty text. The disconnect is reported all the same.
  if (!DecodeWord32(ctx, reason).ok) reason = 0;
  basic_ncstring<WCHAR> desc;
  datavect<unsigned char> bytes;
  if (ReadString(ctx, kNoMaximum, bytes) &&
      !Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(bytes.p_), bytes.size()), desc))
    desc.clear();
  basic_ncstring<WCHAR> safe;
  // The text comes from the peer and ends up in an error message, hence the limit and the
  // single-line form.
  SanitizeUntrustedText(safe, desc.AsSeq(), 1000, kSanitizeSingleLine);
  Fail(ErrCls::RemoteSshDisconn, reason, safe.AsSeq());
}

void StrellSshTransport::HandleUnimplemented(SeqPtr<unsigned char> payload) {
  // With no listener the payload is not even parsed, so a malformed one has no effect.
  if (m_outUnimplemented.Size() == 0) return;
  StaticDecodeContext ctx(payload);
  uint32_t seqNr = 0;
  // Marks a missing sequence number; the notice is sent nevertheless.
  if (!DecodeWord32(ctx, seqNr).ok) seqNr = 0xFFFFFFFFu;
  PutQuantum(m_outUnimplemented, RefPtr<QtSshUnimplemented>(new QtSshUnimplemented(seqNr)));
}

void StrellSshTransport::HandleDebug(SeqPtr<unsigned char> payload) {
  if (m_outDebug.Size() == 0) return;
  StaticDecodeContext ctx(payload);
  bool always = false;
  basic_ncstring<WCHAR> message, lang;
  // Each field is read only when the one before it was there; what is
  // missing or unreadable keeps its default.
  if (DecodeBoolean(ctx, always).ok) {
    if (!ReadUtf8String(ctx, kNoMaximum, message))
      message.clear();
    else if (!ReadUtf8String(ctx, 255, lang))
      lang.clear();
  }
  // Reached after a failed read too: an empty payload yields false and two empty texts, and a bad
  // language tag leaves the message intact.
  PutQuantum(m_outDebug, RefPtr<QtSshDebug>(new QtSshDebug(always, NewText(message.AsSeq()), NewText(lang.AsSeq()))));
}

/*
 * Supplies the steps that the key-exchange handlers share: taking and sending packets, decoding
 * their fields, hashing the exchange, and asking the session about the host key. A host key passes
 * through SendHostKey, which checks it and sends it off with two answer ports, and later through
 * HostKeyAccepted, which reads those ports. m_presentedHostKey links the two calls, and
 * m_verifiedHostKey outlives the handler so that a later exchange can be compared with it. Errors
 * leave as exceptions, while input that has not arrived yet shows as null or false.
 */
#include "ssh/transport/StrellSshKexHandler.h"

#include "base/CommaList.h"
#include "base/TextConv.h"
#include "base/WException.h"
#include "crypto/ByteBuffers.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/messages/SshEnums.h"

namespace {

// The length in front keeps neighbouring items apart: "ab" then "c" feeds different bytes from "a"
// then "bc", although the joined text is equal.
void HashString(Xe::Hash& hash, SeqPtr<unsigned char> bytes) {
  hash.UpdateWord32(static_cast<uint32_t>(bytes.size()));
  hash.Update(bytes);
}

void HashVersion(Xe::Hash& hash, const RefPtrConst<QtStr>& line) {
  basic_ncstring<char> utf8;
  // A null line is not an error here: it is hashed as an empty string, which is just the length 0.
  if (line && !Utf16ToUtf8(line->AsSeq(), utf8)) throw N2WException();
  HashString(hash, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()));
}

SeqPtr<unsigned char> PayloadOf(const RefPtrConst<QtBytes>& data) {
  return data ? data->GetData() : SeqPtr<unsigned char>();
}

// A KEXINIT payload enters H with its message number in front.
void HashKexInit(Xe::Hash& hash, SeqPtr<unsigned char> payload) {
  static const unsigned char kKexInit = 20;
  // The length counts the message number too, so a stored payload of 500 bytes is hashed with
  // length 501, then the byte 20, then the 500 bytes.
  hash.UpdateWord32(static_cast<uint32_t>(payload.size() + 1));
  hash.Update(SeqPtr<unsigned char>(&kKexInit, 1));
  hash.Update(payload);
}


}  // namespace

// Both ends must reach the same H, so the order follows the roles and not local and remote: the
// client's version and KEXINIT come before the server's. With m_side 1 the local values go first,
// otherwise the remote ones do. Changing the order or leaving out an item makes the signature or
// MIC check over H fail.
void ComputeExchangeHash(Xe::Hash& hash, const SshExchangeHashParts& parts, datavect<unsigned char>& h) {
  const QtSshKexInfo& info = *parts.m_info;
  const bool client = parts.m_side == 1;
  SeqPtr<unsigned char> localKexInit =
      info.m_localKexInit ? PayloadOf(info.m_localKexInit->m_data) : SeqPtr<unsigned char>();
  SeqPtr<unsigned char> remoteKexInit =
      info.m_remoteKexInit ? PayloadOf(info.m_remoteKexInit->m_data) : SeqPtr<unsigned char>();
  // The unsanitized remote line is used because the peer hashes exactly what it sent; a cleaned-up
  // copy could give a different H.
  HashVersion(hash, client ? info.m_localVersion : info.m_remoteVersionUnsanitized);
  HashVersion(hash, client ? info.m_remoteVersionUnsanitized : info.m_localVersion);
  HashKexInit(hash, client ? localKexInit : remoteKexInit);
  HashKexInit(hash, client ? remoteKexInit : localKexInit);
  HashString(hash, parts.m_hostKey);
  if (parts.m_gex) {
    hash.UpdateWord32(parts.m_gex->m_min);
    hash.UpdateWord32(parts.m_gex->m_preferred);
    hash.UpdateWord32(parts.m_gex->m_max);
    HashString(hash, parts.m_p);
    HashString(hash, parts.m_g);
  }
  HashString(hash, parts.m_client);
  HashString(hash, parts.m_server);
  HashString(hash, parts.m_k);
  h.resize(hash.DigestSize());
  hash.Digest(h.p_, static_cast<DWORD>(h.size()));
}

// One key may work with several signature algorithms, so sigAlg is looked up in the module's
// comma-separated list and not compared with keyAlg. The result is only returned; each caller
// picks its own error.
bool HostKeySupportsSigAlg(Xe& xe, SeqPtr<unsigned char> blob, SeqPtr<WCHAR> sigAlg, basic_ncstring<WCHAR>& keyAlg) {
  uint64_t info = 0;
  RefPtr<Xe::PkPub> pub = xe.CreatePkPub(blob, info);
  basic_ncstring<WCHAR> sigAlgs;
  pub->GetAlgs(keyAlg, sigAlgs);
  return CommaListContains(sigAlgs.AsSeq(), sigAlg, 0);
}

bool VerifyHostKeySignature(Xe& xe, SeqPtr<unsigned char> blob, SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> h,
                            SeqPtr<unsigned char> sig) {
  uint64_t info = 0;
  RefPtr<Xe::PkPub> pub = xe.CreatePkPub(blob, info);
  return pub->Verify(sigAlg, h, sig);
}

StrellSshKexHandler::StrellSshKexHandler()
    : m_xe(Xe::Instance()),
      m_inKexInfo(this),
      m_inPacket(this),
      m_outPacket(this),
      m_outXeAddInfo(this),
      m_outKexResult(this) {}

RefPtr<QtSshInPacket> StrellSshKexHandler::TakePacket() {
  InPort* in = &m_inPacket;
  RefPtr<Quantum> q = GetController()->GetQuantum(&in, 1);
  if (!q) return RefPtr<QtSshInPacket>();
  // Counted only when a packet was really taken, since PutResult passes the number on with the
  // result.
  ++m_nrInPacketsProcessed;
  return RefPtr<QtSshInPacket>(q.DynCast<QtSshInPacket>());
}

void StrellSshKexHandler::SendHostKey(const RefPtr<QtOutPort<QtSshHostKey>>& replyPort, const QtSshKexInfo& info,
                                      const RefPtrConst<QtBytes>& blob, SeqPtr<WCHAR> unsupportedText,
                                      InPort& inVerified, InPort& inError) {
  const SeqPtr<unsigned char> key = PayloadOf(blob);
  const SeqPtr<WCHAR> sigAlg = info.m_negHostKeyAlg ? info.m_negHostKeyAlg->AsSeq() : SeqPtr<WCHAR>();
  basic_ncstring<WCHAR> keyAlg;
  if (!HostKeySupportsSigAlg(*m_xe.Get(), key, sigAlg, keyAlg)) throw Exit(ErrCls::LocalSshDisconn, 2, unsupportedText);
  // The session is told that trust is established only when a re-exchange
  // presents the key that the first exchange had verified.
  const bool trustEstablished = CheckRexHostKey(info, key);
  // Kept so that HostKeyAccepted can record this blob once the session has agreed.
  m_presentedHostKey = blob;

  RefPtr<QtOutPort<QtSshHostKeyVerified>> verified(new QtOutPort<QtSshHostKeyVerified>());
  RefPtr<QtOutPort<QtError>> rejected(new QtOutPort<QtError>());
  StrellLinks links;
  links.Add(verified.Get(), &inVerified);
  links.Add(rejected.Get(), &inError);
  // The answer ports are linked before the key is sent, so the session's answer has a way back
  // from the start.
  GetController()->AddLinks(links);
  RefPtr<QtSshHostKey> hostKey(new QtSshHostKey(RefPtrConst<QtStr>(new QtStr(keyAlg.AsSeq())), info.m_negHostKeyAlg,
                                                blob, trustEstablished, verified, rejected));
  PutOnReplyPort(replyPort, hostKey);
}

// Exchange number 1, or a connection with no recorded blob, returns false without comparing, which
// leaves the decision to the session. In exchange 2 with a recorded blob, equal bytes return true
// and different bytes throw. The GSS client ignores the return value and relies on the throw
// alone.
bool StrellSshKexHandler::CheckRexHostKey(const QtSshKexInfo& info, SeqPtr<unsigned char> key) {
  if (info.m_kexNr <= 1 || !m_verifiedHostKey || !m_verifiedHostKey->m_blob) return false;
  if (!SameBytes(m_verifiedHostKey->m_blob->GetData(), key))
    throw Exit(ErrCls::LocalSshDisconn, 9,
               u"StrellSshKexHandler: the server presented a host key in a key re-exchange that differs from "
               u"the host key verified at the start of the connection");
  return true;
}

bool StrellSshKexHandler::HostKeyAccepted(InPort& inVerified, InPort& inError) {
  StrellCtlST* ctl = GetController();
  InPort* err = &inError;
  RefPtr<Quantum> q = ctl->GetQuantum(&err, 1);
  if (q) throw RelayedExit{RefPtr<QtError>(q.DynCast<QtError>())};
  InPort* ok = &inVerified;
  if (!ctl->GetQuantum(&ok, 1)) return false;
  // Filled only while empty, so a later exchange cannot replace the key that the first one had
  // accepted.
  if (m_verifiedHostKey && !m_verifiedHostKey->m_blob) m_verifiedHostKey->m_blob = m_presentedHostKey;
  return true;
}

void StrellSshKexHandler::ReportAgreement(XeAddInfoStep step, bool success, SeqPtr<WCHAR> addInfo) {
  if (addInfo.empty()) return;
  PutQuantum(m_outXeAddInfo,
             RefPtr<QtSshXeAddInfo>(new QtSshXeAddInfo(step, success, RefPtrConst<QtStr>(new QtStr(addInfo)))));
}

void StrellSshKexHandler::PutResult(const RefPtrConst<QtBytes>& k, const RefPtrConst<QtBytes>& h,
                                    const RefPtrConst<QtSshDhGroupInfo>& group) {
  PutQuantum(m_outKexResult, RefPtr<QtSshKexResult>(new QtSshKexResult(k, h, group, m_nrInPacketsProcessed)));
}

// Moves the buffer into the new object, so the caller's vector must not be read for its content
// afterwards.
RefPtrConst<QtBytes> StrellSshKexHandler::OwnedBytes(datavect<unsigned char>&& bytes) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable() = static_cast<datavect<unsigned char>&&>(bytes);
  return b;
}

bool StrellSshKexHandler::ReadWord32(SeqPtr<unsigned char> p, uint64_t& at, uint32_t& out) {
  // The first test keeps the unsigned subtraction in the second from wrapping round when at lies
  // past the end.
  if (p.size() < at || p.size() - at < 4) return false;
  // Most significant byte first: 00 00 01 02 gives 258.
  out = (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | uint32_t(p[at + 3]);
  at += 4;
  return true;
}

bool StrellSshKexHandler::ReadString(SeqPtr<unsigned char> p, uint64_t& at, uint32_t max,
                                     SeqPtr<unsigned char>& out) {
  uint64_t next = at;
  uint32_t n = 0;
  if (!ReadWord32(p, next, n)) return false;
  // Works on the copy next, so at stays where it was on failure. In a 10-byte payload read from 0,
  // a length of 6 fits and moves at to 10, while a length of 7 exceeds the 6 bytes left and
  // returns false. On success out only points into p, so the packet must outlive it.
  if (n > max || p.size() - next < n) return false;
  out = SeqPtr<unsigned char>(p.data() + next, n);
  at = next + uint64_t(n);
  return true;
}

void StrellSshKexHandler::ProtocolError(SeqPtr<WCHAR> text) { throw Exit(ErrCls::LocalSshDisconn, 2, text); }

void StrellSshKexHandler::UnexpectedMessage(SeqPtr<WCHAR> who, uint32_t type, SeqPtr<WCHAR> expecting) {
  basic_ncstring<WCHAR> text(who);
  text.append(u"unexpected message ");
  text.append(DescribeSshMsg(type).AsSeq());
  text.append(u", expecting ");
  text.append(expecting);
  ProtocolError(text.AsSeq());
}

void StrellSshKexHandler::DecodeError(SeqPtr<WCHAR> who, SeqPtr<WCHAR> field, SeqPtr<WCHAR> message) {
  basic_ncstring<WCHAR> text(who);
  text.append(u"error decoding ");
  text.append(field);
  text.append(u" in ");
  text.append(message);
  ProtocolError(text.AsSeq());
}

void StrellSshKexHandler::SendPacket(SshMsg type, datavect<unsigned char>&& payload) {
  PutQuantum(m_outPacket,
             RefPtr<QtSshOutPacket>(new QtSshOutPacket(type, OwnedBytes(static_cast<datavect<unsigned char>&&>(payload)))));
}

void StrellSshKexHandler::LinkLikeReplyPort(OutPort& out, OutPort& replyPort) {
  GetController()->LinkOutPort(&out, &replyPort);
}

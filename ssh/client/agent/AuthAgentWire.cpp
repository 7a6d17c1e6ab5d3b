/*
 * Translates between packet objects and the bytes exchanged with an SSH agent, and parses the text
 * of a Cygwin socket file. Nothing is kept between calls: bytes go in, and a packet, a filled
 * structure or an Exit exception comes out. A reply takes two steps, first its four-byte length
 * word through DecodeReplyLength, then that many bytes, without the word, through DecodeReply.
 * Numbers in packets are big-endian, while those of the socket file's secret are stored
 * little-endian.
 */
#include "ssh/client/agent/AuthAgentWire.h"

#include <cstdio>

#include "base/TextConv.h"
#include "framework/QtVect.h"
#include "framework/StrellComponent.h"
#include "framework/TextSanitizer.h"
#include "ssh/client/agent/AuthAgentTexts.h"
#include "ssh/messages/QtAuthAgentIdentitiesAnswer.h"
#include "ssh/messages/QtAuthAgentIdentity.h"
#include "ssh/messages/QtAuthAgentSignRequest.h"
#include "ssh/messages/QtAuthAgentSignResponse.h"

namespace SshClient::AuthAgent {

namespace {

using WStr = basic_ncstring<WCHAR>;

[[noreturn]] void Fail(StrellErr code, SeqPtr<WCHAR> text) {
  throw StrellComponent::Exit(ErrCls::Strell, static_cast<uint64_t>(code), text);
}

[[noreturn]] void FailText(StrellErr code, const WStr& text) { Fail(code, text.AsSeq()); }

void Put32(datavect<unsigned char>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The cast would cut a size above 32 bits; EncodeRequest rules that out by checking the total
// before it writes anything.
void PutString(datavect<unsigned char>& out, SeqPtr<unsigned char> s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  for (uint64_t i = 0; i < s.size(); ++i) out.push_back(s[i]);
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted left by 24 does not
// fit a signed int.
uint32_t Get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A reader over one reply body.
struct Reader {
  SeqPtr<unsigned char> b;
  // Never exceeds b.size(), so the subtraction b.size() - at cannot wrap. It moves only after the
  // bytes left have been checked, and DecodeReply starts it at 1 only for a body that is not
  // empty.
  uint64_t at = 0;
  bool U32(uint32_t& v) {
    if (b.size() - at < 4) return false;
    v = Get32(b.data() + at);
    at += 4;
    return true;
  }
  // The result points into the body and is not a copy. With 00 00 00 03 and two more bytes left, n
  // is 3 and the call fails; the length word is then already consumed, so a caller has to give up.
  bool String(uint32_t max, SeqPtr<unsigned char>& s) {
    uint32_t n = 0;
    if (!U32(n) || n > max || b.size() - at < n) return false;
    s = SeqPtr<unsigned char>(b.data() + at, n);
    at += n;
    return true;
  }
};

WStr WithNr(SeqPtr<WCHAR> head, uint32_t i, SeqPtr<WCHAR> tail) {
  WStr s(head);
  char nr[16];
  snprintf(nr, sizeof nr, "%u", i);
  for (const char* c = nr; *c; ++c) s.push_back(static_cast<WCHAR>(*c));
  s.append(tail);
  return s;
}

// Copies the bytes, so that the packet does not depend on the reply buffer that the reader's
// slices point into.
RefPtr<QtBytes> BytesOf(SeqPtr<unsigned char> s) {
  RefPtr<QtBytes> q(new QtBytes);
  q->GetWritable().assign(s.data(), s.size());
  return q;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void BadSecret() {
  Fail(StrellErr::Unexpected, u"StrellAuthAgentClient: Failed to parse SSH_AUTH_SOCK file: Invalid secret key format.");
}

}  // namespace

void EncodeRequest(const QtAuthAgentPacket& request, datavect<unsigned char>& out) {
  out.clear();
  const uint32_t type = static_cast<uint32_t>(request.m_type);
  // This request has no body: its length is 1 for the type byte alone, and the packet is 00 00 00
  // 01 0B.
  if (type == 11) {
    Put32(out, 1);
    out.push_back(11);
    return;
  }
  if (type != 13)
    FailText(StrellErr::ProtocolErr, WStr(u"StrellAuthAgentRequest: Received unsupported ") + AuthAgentPacketName(type) +
                                     WStr(u" request packet"));
  const auto* sign = dynamic_cast<const QtAuthAgentSignRequest*>(request.m_content.Get());
  if (!sign || !sign->m_keyBlob || !sign->m_data)
    Fail(StrellErr::Unexpected, u"StrellAuthAgentRequest: Failed to encode SignRequest packet");
  const SeqPtr<unsigned char> key = sign->m_keyBlob->GetData(), data = sign->m_data->GetData();
  // The 13 bytes are the type, two length words and the flags; the packet's own length word is not
  // counted. A key blob of 51 bytes and 32 bytes of data give 96, and 100 bytes in all. The sum is
  // taken in 64 bits so that the check below sees it before it is narrowed.
  const uint64_t total = 13 + key.size() + data.size();
  if (total > 0xFFFFFFFFu) Fail(StrellErr::Unexpected, u"StrellAuthAgentRequest: Failed to encode SignRequest packet");
  Put32(out, static_cast<uint32_t>(total));
  out.push_back(13);
  PutString(out, key);
  PutString(out, data);
  Put32(out, sign->m_flags);
}

uint32_t DecodeReplyLength(SeqPtr<unsigned char> word) {
  if (word.size() < 4) Fail(StrellErr::Unexpected, u"StrellAuthAgentRequest: Failed to decode packet size");
  const uint32_t n = Get32(word.data());
  if (n == 0) Fail(StrellErr::ProtocolErr, u"StrellAuthAgentRequest: Packet size decoded is invalid");
  if (n > kMaxReplyLength) Fail(StrellErr::ProtocolErr, u"StrellAuthAgentRequest: Packet size decoded is too big");
  return n;
}

RefPtr<QtAuthAgentPacket> DecodeReply(uint32_t requestType, SeqPtr<unsigned char> body) {
  if (body.size() == 0) Fail(StrellErr::Unexpected, u"StrellAuthAgentRequest: Failed to decode packet type");
  const uint32_t type = body[0];
  Reader r{body, 1};
  if (type == 5) return RefPtr<QtAuthAgentPacket>(new QtAuthAgentPacket(AuthAgentPacket::Failure, RefPtrConst<QuantumS>()));
  // A reply is decoded only if it fits the request; a signature sent for a key list drops through
  // to the error at the end. Bytes after the decoded fields are not looked at.
  if (type == 14 && requestType == 13) {
    SeqPtr<unsigned char> sig;
    if (!r.String(kMaxBlob, sig))
      Fail(StrellErr::ProtocolErr, u"StrellAuthAgentRequest: Failed to decode signatureBlob in SignResponse packet");
    return RefPtr<QtAuthAgentPacket>(new QtAuthAgentPacket(
        AuthAgentPacket::SignResponse, RefPtrConst<QuantumS>(new QtAuthAgentSignResponse(BytesOf(sig)))));
  }
  if (type == 12 && requestType == 11) {
    uint32_t count = 0;
    if (!r.U32(count))
      Fail(StrellErr::ProtocolErr, u"StrellAuthAgentRequest: Failed to decode numKeys in IdentitiesAnswer packet");
    if (count > kMaxKeys)
      Fail(StrellErr::ProtocolErr, u"StrellAuthAgentRequest: Decoded numKeys in IdentitiesAnswer packet is too large");
    RefPtr<QtVectS<QtAuthAgentIdentity>> keys(new QtVectS<QtAuthAgentIdentity>);
    for (uint32_t i = 1; i <= count; ++i) {
      SeqPtr<unsigned char> blob, comment;
      if (!r.String(kMaxBlob, blob))
        FailText(StrellErr::ProtocolErr,
             WithNr(u"StrellAuthAgentRequest: Failed to decode keyBlob nr ", i, u" in IdentitiesAnswer packet"));
      WStr text;
      // At most kMaxComment characters: a UTF-8 text of that many is at
      // most four bytes each.
      if (!r.String(kMaxComment, comment) ||
          !Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(comment.data()), comment.size()), text) ||
          text.size() > kMaxComment)
        FailText(StrellErr::ProtocolErr,
             WithNr(u"StrellAuthAgentRequest: Failed to decode keyComment nr ", i, u" in IdentitiesAnswer packet"));
      WStr safe;
      // The agent chooses this text, so the key carries only the sanitised copy, made for display
      // on one line.
      SanitizeUntrustedText(safe, text.AsSeq(), kCommentDisplayChars, kSanitizeSingleLine);
      keys->Add(RefPtrConst<QtAuthAgentIdentity>(new QtAuthAgentIdentity(BytesOf(blob), RefPtr<QtStr>(new QtStr(safe)))));
    }
    return RefPtr<QtAuthAgentPacket>(new QtAuthAgentPacket(
        AuthAgentPacket::IdentitiesAnswer, RefPtrConst<QuantumS>(new QtAuthAgentIdentitiesAnswer(keys))));
  }
  FailText(StrellErr::ProtocolErr, WStr(u"StrellAuthAgentRequest: Received unexpected ") + AuthAgentPacketName(type) +
                                   WStr(u" response packet"));
}

void ParseAuthSockText(SeqPtr<unsigned char> text, AuthSockFile& out) {
  if (text.size() >= kMaxAuthSockFile)
    Fail(StrellErr::Unexpected, u"StrellAuthAgentClient: Failed to parse SSH_AUTH_SOCK file: The file is too big.");
  uint64_t at = 0;
  while (at < text.size() && !IsDigit(text[at])) ++at;
  uint64_t port = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    // The limit is tested after each digit, so the 64-bit value cannot overflow however long the
    // number is. A text without digits leaves at on its end, and the first round for the secret
    // then throws.
    port = port * 10 + (text[at] - '0');
    if (port > 0xFFFFFFFFu) BadSecret();
  }
  out.port = static_cast<uint16_t>(port & 0xFFFF);
  out.secret.clear();
  // Whatever is not a hex digit separates the numbers. From " s 0A0B0C0D-" the blank, the s and
  // the blank are skipped, and v = 0x0A0B0C0D is stored as 0D 0C 0B 0A. Four rounds of four bytes
  // make the 16 that the handshake needs.
  for (int k = 0; k < 4; ++k) {
    while (at < text.size() && HexValue(text[at]) < 0) ++at;
    if (at >= text.size()) BadSecret();
    uint64_t v = 0;
    for (; at < text.size() && HexValue(text[at]) >= 0; ++at) {
      v = v * 16 + static_cast<uint64_t>(HexValue(text[at]));
      if (v > 0xFFFFFFFFu) BadSecret();
    }
    for (int b = 0; b < 4; ++b) out.secret.push_back(static_cast<unsigned char>(v >> (8 * b)));
  }
}

}  // namespace SshClient::AuthAgent

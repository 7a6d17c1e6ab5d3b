/*
 * Decodes the payloads of a received KEXINIT and EXT_INFO from a decode context over the caller's
 * bytes. Both parsers read strictly front to back and stop at the first field that does not
 * decode, putting a text that names the field into error and returning false. Fields decoded
 * before the failure stay in out, so a caller must not take a partly filled result for a complete
 * one.
 */
#include "ssh/transport/SshTransportPayloads.h"

#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"

namespace {

// Returns false so that a caller can set the text and leave in a single return statement.
bool Failed(basic_ncstring<WCHAR>& error, SeqPtr<WCHAR> text) {
  error = text;
  return false;
}

}  // namespace

bool ReadUtf8String(DecodeContext& ctx, uint64_t max, basic_ncstring<WCHAR>& out) {
  datavect<unsigned char> bytes;
  if (!DecodeString(ctx, bytes, max).ok) return false;
  return Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(bytes.p_), bytes.size()), out);
}

bool BytesAre(SeqPtr<unsigned char> bytes, const char* ascii) {
  uint64_t n = 0;
  while (ascii[n]) ++n;
  // Comparing sizes first keeps the index below in range and stops a mere prefix from matching.
  // The comparison is case-sensitive.
  if (bytes.size() != n) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (bytes[i] != static_cast<unsigned char>(ascii[i])) return false;
  return true;
}

bool ParseKexInit(SeqPtr<unsigned char> payload, SshKexInitLists& out,
                  const std::function<void(const SshKexInitLists&)>& afterKexList, basic_ncstring<WCHAR>& error) {
  StaticDecodeContext ctx(payload);
  // The 16 cookie bytes are stepped over, not stored; a shorter payload fails here.
  if (ctx.Skip(16) != 16)
    return Failed(error, u"StrellSshTransport: premature end of received SshMsg.KexInit at cookie");
  struct ListField {
    uint64_t max;
    basic_ncstring<WCHAR>* to;
    SeqPtr<WCHAR> words;
  };
  // The order of the rows is the wire order, so rows must not be rearranged. Each row holds the
  // byte limit, the destination and the words for the error text.
  const ListField fields[] = {
      {5000, &out.m_kex, u"key exchange algorithms"},
      {5000, &out.m_hostKey, u"host key algorithms"},
      {5000, &out.m_cipherC2S, u"encryption algorithms client-to-server"},
      {5000, &out.m_cipherS2C, u"encryption algorithms server-to-client"},
      {5000, &out.m_macC2S, u"MAC algorithms client-to-server"},
      {5000, &out.m_macS2C, u"MAC algorithms server-to-client"},
      {1500, &out.m_comprC2S, u"compression algorithms client-to-server"},
      {1500, &out.m_comprS2C, u"compression algorithms server-to-client"},
      {3000, &out.m_langC2S, u"languages client-to-server"},
      {3000, &out.m_langS2C, u"languages server-to-client"},
  };
  for (uint64_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    // A list over its limit or not valid UTF-8 ends here with the same text as a truncated one,
    // because ReadUtf8String gives one false for all of them.
    if (!ReadUtf8String(ctx, fields[i].max, *fields[i].to)) {
      error = u"StrellSshTransport: premature end of received SshMsg.KexInit at ";
      error.append(fields[i].words);
      return false;
    }
    // Row 0 is the kex list, so at this call only m_kex is filled; the callback must not rely on
    // the other lists.
    if (i == 0 && afterKexList) afterKexList(out);
  }
  if (!DecodeBoolean(ctx, out.m_firstKexPacketFollows).ok)
    return Failed(error, u"StrellSshTransport: premature end of received SshMsg.KexInit at 'first kex packet follows'");
  return true;
}

bool ParseExtInfo(SeqPtr<unsigned char> payload, QtSshExtInfo& out, basic_ncstring<WCHAR>& error) {
  StaticDecodeContext ctx(payload);
  uint32_t count = 0;
  if (!DecodeWord32(ctx, count).ok)
    return Failed(error, u"StrellSshTransport: premature end of received SshMsg.ExtInfo at number of extensions");
  // Every extension takes at least its two 4-byte lengths.
  if (count > ctx.BytesLeft() / 8)
    return Failed(error, u"StrellSshTransport: number of extensions in SshMsg.ExtInfo too large given packet size");
  for (uint32_t i = 0; i < count; ++i) {
    datavect<unsigned char> name, value;
    if (!DecodeString(ctx, name, 507).ok)
      return Failed(error, u"StrellSshTransport: premature end of received SshMsg.ExtInfo at extension name");
    if (!DecodeString(ctx, value).ok)
      return Failed(error, u"StrellSshTransport: premature end of received SshMsg.ExtInfo at extension value");
    // These are views into name and value, valid only within this pass of the loop.
    const SeqPtr<unsigned char> n(name.p_, name.size()), v(value.p_, value.size());
    if (BytesAre(n, "delay-compression")) {
      // The value is itself two strings, so it gets its own context. Both are read before out is
      // touched, so a failure in the second leaves neither list set.
      StaticDecodeContext lists(v);
      basic_ncstring<WCHAR> c2s, s2c;
      if (!ReadUtf8String(lists, 1500, c2s))
        return Failed(error,
                      u"StrellSshTransport: premature end of received 'delay-compression' extension value at C2S "
                      u"algorithms");
      if (!ReadUtf8String(lists, 1500, s2c))
        return Failed(error,
                      u"StrellSshTransport: premature end of received 'delay-compression' extension value at S2C "
                      u"algorithms");
      out.m_delayCompressionC2S = new QtStr(c2s.AsSeq());
      out.m_delayCompressionS2C = new QtStr(s2c.AsSeq());
    } else if (BytesAre(n, "no-flow-control")) {
      // An empty value counts as 'p'. The size tests come before v[0], which keeps an empty value
      // from being indexed.
      if (v.empty() || (v.size() == 1 && v[0] == 'p'))
        out.m_noFlowControl = SshNoFlowControl::Preferred;
      else if (v.size() == 1 && v[0] == 's')
        out.m_noFlowControl = SshNoFlowControl::Supported;
      else
        out.m_noFlowControl = SshNoFlowControl::Unrecognized;
      out.m_noFlowControlNonStdValDesc = NoFlowControlValueDesc(v);
    } else if (BytesAre(n, "global-requests-ok")) {
      out.m_globalRequestsOk = true;
    } else if (BytesAre(n, "server-sig-algs")) {
      // A list that is not UTF-8 names no algorithm the client could use.
      basic_ncstring<WCHAR> algs;
      if (Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(v.data()), v.size()), algs))
        out.m_serverSigAlgs = new QtStr(algs.AsSeq());
    }
  }
  return true;
}

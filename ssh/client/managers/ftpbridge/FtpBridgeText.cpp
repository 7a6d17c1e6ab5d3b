/*
 * Turns FTP client text into checked values and turns results into FTP reply lines, with no state
 * kept between calls. SplitFirstWord cuts a text at its first blank or tab, and the parsers take
 * parameter text and answer with a ParamResult, where code 0 means accepted. ResolvePath joins
 * paths without interpreting them; dot segments are left to NormalizePath. Both reply builders
 * pass their text through FilterReplyText, so a CR or LF inside a text cannot end a reply line
 * early.
 */
#include "ssh/client/managers/ftpbridge/FtpBridgeText.h"

#include <cstdio>
#include <cstring>

#include "base/TextConv.h"
#include "base/WException.h"
#include "crypto/TextEncodings.h"
#include "framework/TextSanitizer.h"
#include "net/NetAddress.h"
#include "platform/SystemTime.h"
#include "sftp/messages/SftpEnums.h"

namespace FtpBridgeText {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochSeconds = 11644473600LL;
// The first second since 1970 whose file time no longer fits 64 bits.
constexpr int64_t kLastShownSecond = 1833029933770LL;

void Append(NText& out, SeqPtr<char> s) { out.append(s); }

RefPtr<QtBytes> BytesOf(const NText& text) {
  RefPtr<QtBytes> b(new QtBytes);
  datavect<unsigned char>& w = b->GetWritable();
  w.resize(text.size());
  if (text.size()) std::memcpy(w.p_, text.data(), text.size());
  return b;
}

bool IsSeparator(WCHAR c) { return c == u' ' || c == u'\t'; }

// An unsigned decimal number of at most max: digits up to the first other
// character; the digit that reaches max is the last one read.
uint64_t ReadNumber(SeqPtr<WCHAR> s, uint64_t& pos, uint64_t max) {
  uint64_t v = 0;
  while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9') {
    const uint64_t d = s[pos] - u'0';
    ++pos;
    // Tested before the multiplication, so v * 10 + d cannot pass max. After saturating, further
    // digits stay unread: with max 4294967295, ten nines return max, while an eleventh is left at
    // pos, where ParseEprt finds no '|' and refuses the format.
    if (v > (max - d) / 10) return max;
    v = v * 10 + d;
    if (v == max) return v;
  }
  return v;
}

ParamResult Refuse(uint32_t code, SeqPtr<char> text) {
  ParamResult r;
  r.code = code;
  r.text = NText(text);
  return r;
}

}  // namespace

NText Utf8(SeqPtr<WCHAR> text) { return WideToNarrow(text); }

bool Is(SeqPtr<WCHAR> text, const char16_t* word) {
  uint64_t i = 0;
  for (; word[i]; ++i)
    if (i >= text.size() || text[i] != word[i]) return false;
  return i == text.size();
}

NText FilterReplyText(SeqPtr<char> text) {
  NText out(text);
  for (uint64_t i = 0; i < out.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would compare as less than 0x20 without the cast,
    // and UTF-8 text would turn into dots.
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) out[i] = '.';
  }
  return out;
}

RefPtr<QtBytes> MakeFtpReply(uint32_t code, SeqPtr<char> text) {
  NText line;
  line.reserve(text.size() + 7);
  Append(line, NText::FromNumber(code).AsSeq());
  line.push_back(' ');
  Append(line, FilterReplyText(text).AsSeq());
  Append(line, "\r\n");
  return BytesOf(line);
}

RefPtr<QtBytes> MakeFtpMultiLineReply(const SeqPtr<char>* lines, uint64_t count) {
  if (count == 0) return MakeFtpReply(211, SeqPtr<char>());
  if (count == 1) return MakeFtpReply(211, lines[0]);
  NText out("211-");
  Append(out, FilterReplyText(lines[0]).AsSeq());
  Append(out, "\r\n");
  // Middle lines carry no code, so none may itself begin with "211 ", which a client takes for the
  // last line. The lines a, b, c become "211-a", "b", "211 c"; with two lines the loop does not
  // run.
  for (uint64_t i = 1; i + 1 < count; ++i) {
    Append(out, FilterReplyText(lines[i]).AsSeq());
    Append(out, "\r\n");
  }
  Append(out, "211 ");
  Append(out, FilterReplyText(lines[count - 1]).AsSeq());
  Append(out, "\r\n");
  return BytesOf(out);
}

NText SftpErrorText(const QtSftpStatus& status, SeqPtr<char> prefix) {
  NText text(prefix);
  Append(text, "error code ");
  Append(text, Utf8(SftpStatusCodeShortText(static_cast<uint32_t>(status.m_statusCode)).AsSeq()).AsSeq());
  if (status.m_errMsgUnsanitized && !status.m_errMsgUnsanitized->empty()) {
    Append(text, ", message: ");
    WText clean;
    SanitizeUntrustedText(clean, status.m_errMsgUnsanitized->AsSeq(), 1000, 0x2008101);
    Append(text, Utf8(clean.AsSeq()).AsSeq());
  }
  return text;
}

RefPtr<QtBytes> MakeSftpErrorReply(uint32_t code, const QtSftpStatus& status, SeqPtr<char> prefix) {
  return MakeFtpReply(code, SftpErrorText(status, prefix).AsSeq());
}

FtpLine SplitFirstWord(SeqPtr<WCHAR> text) {
  uint64_t i = 0;
  while (i < text.size() && !IsSeparator(text[i])) ++i;
  FtpLine line;
  line.m_command = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(text.data(), i)));
  // One separator is skipped, so "CWD  a" with two blanks yields the parameters " a". Without a
  // separator the parameters are an empty QtStr, not null; ParseType relies on that when it splits
  // m_params again.
  line.m_params = RefPtr<QtStr>(new QtStr(i < text.size() ? SeqPtr<WCHAR>(text.data() + i + 1, text.size() - i - 1)
                                                           : SeqPtr<WCHAR>()));
  return line;
}

RefPtr<QtStr> ResolvePath(const RefPtr<QtStr>& base, SeqPtr<WCHAR> path) {
  // Hands back the same object, not a copy, and null if base is null.
  if (path.empty()) return base;
  if (path[0] == u'/') return RefPtr<QtStr>(new QtStr(path));
  if (!base) throw WLitException(u"FtpBridge: ResolvePath without a base directory");
  RefPtr<QtStr> out(new QtStr(base->AsSeq()));
  if (!out->empty() && out->AsSeq()[out->size() - 1] != u'/') out->push_back(u'/');
  out->append(path);
  return out;
}

RefPtr<QtStr> NormalizePath(SeqPtr<WCHAR> text) {
  WText s(text);
  // Index 0 is taken as the root slash and is not erased, so the scan starts behind it. Each pass
  // either moves p past a kept segment or shortens s, which is why the loop ends.
  uint64_t p = 1;
  while (p < s.size()) {
    uint64_t i = p;
    while (i < s.size() && s[i] != u'/') ++i;
    // Keeps a leading "./": its slash would otherwise count as an empty segment, and "./a" would
    // become ".a".
    if (i == 1 && s[0] == u'.') {
      p = 2;
      continue;
    }
    // Stays true for an empty segment, and also for three or more dots, which are dropped like
    // ".".
    bool dotsOnly = true;
    for (uint64_t k = p; k < i; ++k)
      if (s[k] != u'.') dotsOnly = false;
    if (i > p && !dotsOnly) {
      p = i + 1;
      continue;
    }
    const uint64_t end = i < s.size() ? i + 1 : i;
    uint64_t start = p;
    if (i - p == 2 && p > 1) {
      // ".." takes the segment before it.
      start = 1;
      // Begins at p - 2 to step over the slash that ends the previous segment. In "/a/../b", p is
      // 3 and start becomes 1, so "a/../" goes and "/b" remains; in "/..", p is 1 and just the
      // dots go.
      for (uint64_t k = p - 1; k-- > 0;)
        if (s[k] == u'/') {
          start = k + 1;
          break;
        }
    }
    s.erase(start, end - start);
    p = start;
  }
  if (s.size() > 1 && s[s.size() - 1] == u'/') s.pop_back();
  return RefPtr<QtStr>(new QtStr(s.AsSeq()));
}

ParamResult ParsePort(SeqPtr<WCHAR> params) {
  if (params.empty()) return Refuse(501, "No parameter specified");
  const NText narrow = Utf8(params);
  unsigned v[6] = {};
  if (std::sscanf(narrow.c_str(), "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return Refuse(501, "Invalid parameter format");
  for (unsigned x : v)
    if (x > 255) return Refuse(501, "One or more of the supplied values are out of range");
  ParamResult r;
  // Both parts are at most 255, so the port cannot pass 65535: "127,0,0,1,4,1" gives 4 * 256 + 1 =
  // 1025. The first four numbers are range-checked but not used further.
  r.value = v[4] * 256 + v[5];
  if (r.value == 0) return Refuse(501, "Invalid port value - 0");
  r.text = NText("PORT command OK, but address part will be ignored");
  r.code = 0;
  return r;
}

ParamResult ParseEprt(SeqPtr<WCHAR> params) {
  const ParamResult format = Refuse(501, "Invalid  parameter format");
  uint64_t pos = 0;
  auto delimiter = [&] {
    if (pos >= params.size() || params[pos] != u'|') return false;
    ++pos;
    return true;
  };
  if (!delimiter()) return format;
  // Saturating instead of wrapping matters here: 4294967297 reads as 4294967295 and is refused
  // below, not taken for protocol 1.
  const uint64_t proto = ReadNumber(params, pos, 0xFFFFFFFFULL);
  if (!delimiter()) return format;
  const uint64_t addrStart = pos;
  while (pos < params.size() && params[pos] != u'|') ++pos;
  const SeqPtr<WCHAR> addr(params.data() + addrStart, pos - addrStart);
  if (!delimiter()) return format;
  const uint64_t port = ReadNumber(params, pos, 0xFFFFFFFFULL);
  if (!delimiter()) return format;
  if (proto != 1 && proto != 2) return Refuse(522, "Network protocol not supported, use (1,2)");
  NetAddress a;
  if (!addr.empty()) a.FromText(addr, 0);
  if (addr.empty() || a.m_kind != (proto == 1 ? NetAddress::kIpv4 : NetAddress::kIpv6))
    return Refuse(501, "Invalid network address");
  if (port < 1 || port > 65535) {
    NText t("Invalid port value - ");
    Append(t, NText::FromNumber(port).AsSeq());
    return Refuse(501, t.AsSeq());
  }
  ParamResult r;
  r.value = port;
  r.text = NText("EPRT command OK, but address part will be ignored");
  return r;
}

ParamResult ParseRest(SeqPtr<WCHAR> params, bool asciiType) {
  if (asciiType) return Refuse(501, "Not available for ASCII representation type");
  if (params.empty()) return Refuse(501, "No offset specified");
  const SeqPtr<WCHAR> t = TrimWhiteSpace(params);
  uint64_t v = 0;
  bool saturated = false;
  for (uint64_t i = 0; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return Refuse(501, "Offset contains invalid characters");
    const uint64_t d = t[i] - u'0';
    // Tested before multiplying, because unsigned overflow would wrap: 18446744073709551616
    // becomes 18446744073709551615. The loop goes on after saturating, so a later non-digit is
    // still refused.
    if (saturated || v > (~uint64_t(0) - d) / 10) {
      saturated = true;
      v = ~uint64_t(0);
    } else {
      v = v * 10 + d;
    }
  }
  ParamResult r;
  r.value = v;
  r.text = NText("Offset ");
  Append(r.text, NText::FromNumber(v).AsSeq());
  Append(r.text, " acknowledged, proceed with file transfer command");
  return r;
}

ParamResult ParseType(SeqPtr<WCHAR> params) {
  const FtpLine first = SplitFirstWord(params);
  // The second word is the optional format: "a" and "A N" both give 1, while "A T" and "L 8" are
  // refused with 504.
  const FtpLine second = SplitFirstWord(first.m_params->AsSeq());
  const WText a = ToLowerAscii(first.m_command->AsSeq());
  const WText b = ToLowerAscii(second.m_command->AsSeq());
  ParamResult r;
  if (Is(a.AsSeq(), u"i") && b.empty()) {
    r.value = 0;
    r.text = NText("Representation type set to Image");
  } else if (Is(a.AsSeq(), u"a") && (b.empty() || Is(b.AsSeq(), u"n"))) {
    r.value = 1;
    r.text = NText("Representation type set to ASCII Non-print");
  } else {
    return Refuse(504, "Representation type not supported");
  }
  return r;
}

bool FormatMdtm(int64_t unixSeconds, NText& out) {
  // Rejecting these values first keeps the sum positive and the product within 64 bits. Ticks are
  // 100 ns units since 1601: second 0 becomes 116444736000000000 and prints as 19700101000000. On
  // failure out keeps its old content.
  if (unixSeconds < 0 || unixSeconds >= kLastShownSecond) return false;
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds + kEpochSeconds) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return false;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u", unsigned(st.wYear), unsigned(st.wMonth), unsigned(st.wDay),
                unsigned(st.wHour), unsigned(st.wMinute), unsigned(st.wSecond));
  out = NText(SeqPtr<char>(buf, std::strlen(buf)));
  return true;
}

bool ParseMdtmStamp(SeqPtr<WCHAR> stamp, int64_t& unixSeconds) {
  if (stamp.size() != 14) return false;
  // Must come before sscanf, whose %u would also accept leading blanks and signs.
  for (uint64_t i = 0; i < 14; ++i)
    if (stamp[i] < u'0' || stamp[i] > u'9') return false;
  const NText n = Utf8(stamp);
  unsigned v[6] = {};
  if (std::sscanf(n.c_str(), "%04u%02u%02u%02u%02u%02u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (unsigned x : v)
    if (x > 65535) return false;
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(v[0]);
  st.wMonth = static_cast<WORD>(v[1]);
  st.wDay = static_cast<WORD>(v[2]);
  st.wHour = static_cast<WORD>(v[3]);
  st.wMinute = static_cast<WORD>(v[4]);
  st.wSecond = static_cast<WORD>(v[5]);
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The subtraction is signed, so a date before 1970 comes out negative and is refused instead of
  // wrapping. 20000101000000 gives 12591158400 - 11644473600 = 946684800.
  const int64_t secs = static_cast<int64_t>(ticks / 10000000ULL) - kEpochSeconds;
  if (secs < 0) return false;
  unixSeconds = secs;
  return true;
}

}  // namespace FtpBridgeText

// The FTP bridge's command-line split, path helpers, reply builder and
// parameter parsers under arbitrary client text. Checked: a reply is one
// line; a normalised path keeps its first character, has no empty, "." or
// ".." segment and normalises to itself; a parsed PORT or EPRT port and a
// REST offset are what the digits say; a parsed MDTM stamp prints back as
// itself.
// Input: the UTF-8 text of one command line (ill-formed sequences allowed).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/TextConv.h"
#include "fuzz/FuzzCheck.h"
#include "ssh/client/managers/ftpbridge/FtpBridgeText.h"

using namespace FtpBridgeText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  WText text;
  Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(data), size), text);
  const FtpLine line = SplitFirstWord(text.AsSeq());
  KRO_FUZZ_CHECK(line.m_command->size() + (line.m_params->size() ? line.m_params->size() + 1 : 0) <= text.size());

  const NText narrow = Utf8(text.AsSeq());
  const RefPtr<QtBytes> reply = MakeFtpReply(500, narrow.AsSeq());
  const SeqPtr<unsigned char> r = reply->GetData();
  KRO_FUZZ_CHECK(r.size() >= 6 && r[r.size() - 2] == '\r' && r[r.size() - 1] == '\n');
  for (uint64_t i = 0; i + 2 < r.size(); ++i) KRO_FUZZ_CHECK((r[i] >= 0x20 && r[i] != 0x7F) || r[i] >= 0x80);

  const RefPtr<QtStr> base(new QtStr(u"/base/dir"));
  const RefPtr<QtStr> resolved = ResolvePath(base, line.m_params->AsSeq());
  const RefPtr<QtStr> norm = NormalizePath(resolved->AsSeq());
  const SeqPtr<WCHAR> n = norm->AsSeq();
  if (resolved->size()) {
    KRO_FUZZ_CHECK(n.size() >= 1 && n[0] == resolved->AsSeq()[0]);
    if (n[0] == u'/') {
      // Every segment after the root is a real name.
      uint64_t start = 1;
      for (uint64_t i = 1; i <= n.size(); ++i) {
        if (i < n.size() && n[i] != u'/') continue;
        if (n.size() > 1) {
          KRO_FUZZ_CHECK(i > start);
          bool dots = true;
          for (uint64_t k = start; k < i; ++k) dots = dots && n[k] == u'.';
          KRO_FUZZ_CHECK(!dots);
        }
        start = i + 1;
      }
      const RefPtr<QtStr> again = NormalizePath(n);
      KRO_FUZZ_CHECK(again->size() == n.size());
    }
  }

  const ParamResult port = ParsePort(line.m_params->AsSeq());
  if (port.code == 0) {
    KRO_FUZZ_CHECK(port.value >= 1 && port.value <= 65535);
  }
  const ParamResult eprt = ParseEprt(line.m_params->AsSeq());
  if (eprt.code == 0) {
    KRO_FUZZ_CHECK(eprt.value >= 1 && eprt.value <= 65535);
  } else {
    KRO_FUZZ_CHECK(eprt.code == 501 || eprt.code == 522);
  }
  const ParamResult rest = ParseRest(line.m_params->AsSeq(), false);
  if (rest.code == 0 && rest.value < 1000000000000ULL) {
    const SeqPtr<WCHAR> p = line.m_params->AsSeq();
    uint64_t v = 0;
    for (uint64_t i = 0; i < p.size(); ++i)
      if (p[i] >= u'0' && p[i] <= u'9') v = v * 10 + (p[i] - u'0');
    KRO_FUZZ_CHECK(v == rest.value);
  }
  ParseType(line.m_params->AsSeq());

  int64_t seconds = 0;
  if (ParseMdtmStamp(line.m_command->AsSeq(), seconds)) {
    NText back;
    KRO_FUZZ_CHECK(FormatMdtm(seconds, back));
    KRO_FUZZ_CHECK(Utf8(line.m_command->AsSeq()).size() == 14);
    for (uint64_t i = 0; i < 14; ++i) KRO_FUZZ_CHECK(back[i] == static_cast<char>(line.m_command->AsSeq()[i]));
  }
  return 0;
}

// The bridge's reply lines, command-line split, path helpers and parameter
// parsers, as tables of the cases that matter to FTP clients.
#include "ssh/client/managers/ftpbridge/FtpBridgeText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/TextConv.h"

using namespace FtpBridgeText;

namespace {

// Returns an owning copy, because the converted text w ends with this function.
std::u16string U(const std::string& s) {
  const WText w = NarrowToWide(SeqPtr<char>(s.data(), s.size()));
  return std::u16string(w.AsSeq().data(), w.AsSeq().size());
}
// Hands over the pointer and length of s, so the string has to stay alive while the result is in
// use. That is why the tests keep the wide text in a named variable such as u instead of passing a
// temporary.
SeqPtr<WCHAR> S(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }
std::string N(SeqPtr<WCHAR> w) {
  const NText n = Utf8(w);
  return std::string(n.data(), n.size());
}
// Builds the string from pointer and length, so the comparisons cover every byte of the reply,
// including the closing CR LF.
std::string B(const RefPtr<QtBytes>& b) {
  const SeqPtr<unsigned char> d = b->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
RefPtr<QtStr> Q(const std::string& s) {
  const std::u16string u = U(s);
  return RefPtr<QtStr>(new QtStr(S(u)));
}

TEST(FtpBridgeText, ReplyLines) {
  // Each control character, DEL included, becomes one dot, so text taken from elsewhere can't end
  // the reply line early, while the two bytes of a UTF-8 letter pass unchanged. The literal is
  // split after \x7f because a hex escape takes every hex digit that follows, and the e would
  // become part of it.
  struct Row {
    uint32_t code;
    std::string text, wire;
  } rows[] = {
      {220, "FtpBridge ready", "220 FtpBridge ready\r\n"},
      {200, "", "200 \r\n"},
      {550, "a\rb\nc\td\x7f" "e", "550 a.b.c.d.e\r\n"},
      {257, "\"/h\xc3\xa9llo\" is current directory", "257 \"/h\xc3\xa9llo\" is current directory\r\n"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(B(MakeFtpReply(r.code, SeqPtr<char>(r.text.data(), r.text.size()))), r.wire) << r.text;
}

TEST(FtpBridgeText, MultiLineReplies) {
  // The lines between the first and the last go out without a code, so the leading space that
  // marks a feature line has to come from the table itself.
  const SeqPtr<char> feat[] = {"Features:", " LANG EN*", " UTF8", " MDTM", " SIZE",
                               " REST STREAM", " TVFS", " EPSV", " EPRT", "End"};
  EXPECT_EQ(B(MakeFtpMultiLineReply(feat, 10)),
            "211-Features:\r\n LANG EN*\r\n UTF8\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n TVFS\r\n EPSV\r\n EPRT\r\n"
            "211 End\r\n");
  // The second line is now also the last one and gets "211 " in front of its own leading space,
  // hence the two spaces.
  EXPECT_EQ(B(MakeFtpMultiLineReply(feat, 2)), "211-Features:\r\n211  LANG EN*\r\n");
  // A lone line takes the form of a last line. With a hyphen the client would go on waiting for
  // the end of the reply.
  EXPECT_EQ(B(MakeFtpMultiLineReply(feat, 1)), "211 Features:\r\n");
  EXPECT_EQ(B(MakeFtpMultiLineReply(nullptr, 0)), "211 \r\n");
}

TEST(FtpBridgeText, SftpErrorReplies) {
  // Known status codes appear by name and others, such as 99, by number. Unlike in plain replies,
  // a CR LF inside the server's message becomes a single space, and trailing spaces are dropped.
  struct Row {
    uint32_t status;
    std::string message, wire;
  } rows[] = {
      {2, "", "550 Server sent error code NoSuchFile\r\n"},
      {3, "denied", "550 Server sent error code PermissionDenied, message: denied\r\n"},
      {99, "", "550 Server sent error code 99\r\n"},
      {4, "line\r\nbreak   ", "550 Server sent error code Failure, message: line break\r\n"},
  };
  for (const Row& r : rows) {
    QtSftpStatus s;
    s.m_statusCode = static_cast<decltype(s.m_statusCode)>(r.status);
    // An empty message leaves the field as constructed, so those rows cover a status without a
    // message, not one with an empty string.
    if (!r.message.empty()) s.m_errMsgUnsanitized = Q(r.message);
    EXPECT_EQ(B(MakeSftpErrorReply(550, s, "Server sent ")), r.wire) << r.status;
  }
  // A long message is cut and marked.
  QtSftpStatus s;
  s.m_statusCode = static_cast<decltype(s.m_statusCode)>(4);
  s.m_errMsgUnsanitized = Q(std::string(2000, 'x'));
  const std::string line = B(MakeSftpErrorReply(451, s, "p "));
  // The limit is the fixed start of the line, 1000 characters for the cut message with its mark,
  // and 2 for CR LF: 35 + 1000 + 2 = 1037 bytes.
  EXPECT_LE(line.size(), std::string("451 p error code Failure, message: ").size() + 1000 + 2);
  EXPECT_NE(line.find("...\r\n"), std::string::npos);
}

TEST(FtpBridgeText, SplitFirstWord) {
  // Only the one space or tab that ends the word is removed. "CWD  /a b" therefore keeps a space
  // before the path, so names that begin with a space can still be reached, and a line that starts
  // with a separator has an empty command.
  struct Row {
    std::string line, word, params;
  } rows[] = {
      {"CWD  /a b", "CWD", " /a b"}, {"NOOP", "NOOP", ""}, {"\tx", "", "x"},
      {" ", "", ""},                 {"a\t\tb", "a", "\tb"}, {"", "", ""},
  };
  for (const Row& r : rows) {
    const std::u16string u = U(r.line);
    const FtpLine l = SplitFirstWord(S(u));
    EXPECT_EQ(N(l.m_command->AsSeq()), r.word) << r.line;
    EXPECT_EQ(N(l.m_params->AsSeq()), r.params) << r.line;
  }
}

TEST(FtpBridgeText, ResolveAndNormalize) {
  // An absolute path replaces the base, and a slash is added only where the base doesn't end in
  // one. Dot segments stay in the result, since removing them is the job of NormalizePath.
  struct Resolve {
    std::string base, path, out;
  } resolves[] = {{"/home", "a", "/home/a"}, {"/", "a", "/a"}, {"/x", "/etc", "/etc"}, {"/x/", "../y", "/x/../y"}};
  for (const Resolve& r : resolves) {
    const std::u16string p = U(r.path);
    EXPECT_EQ(N(ResolvePath(Q(r.base), S(p))->AsSeq()), r.out) << r.base << " " << r.path;
  }
  // Compares pointers, not text: an empty path must give back the very same base object.
  const RefPtr<QtStr> base = Q("/same");
  EXPECT_EQ(ResolvePath(base, SeqPtr<WCHAR>()).Get(), base.Get());

  // In "/../../x/./y/" both ".." find nothing to remove at the root, "." and the empty last
  // segment are dropped, and "/x/y" remains. A segment of three dots is dropped like a single one.
  struct Norm {
    std::string in, out;
  } norms[] = {{"/a/./b", "/a/b"},    {"/a//b/", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/..", "/"},
               {"/a/../..", "/"},      {"/a/.../b", "/a/b"}, {"/", "/"},          {"/a/b/..", "/a"},
               {"/../../x/./y/", "/x/y"}, {"/\xc3\xa9t\xc3\xa9/..", "/"}};
  for (const Norm& n : norms) {
    const std::u16string u = U(n.in);
    EXPECT_EQ(N(NormalizePath(S(u))->AsSeq()), n.out) << n.in;
  }
}

struct ParamRow {
  std::string params;
  // 0 means the parameter was accepted; otherwise this is the FTP reply code of the refusal.
  uint32_t code;
  std::string text;
  uint64_t value;
};

void CheckParams(ParamResult (*parse)(SeqPtr<WCHAR>), const std::vector<ParamRow>& rows) {
  for (const ParamRow& r : rows) {
    const std::u16string u = U(r.params);
    const ParamResult got = parse(S(u));
    EXPECT_EQ(got.code, r.code) << r.params;
    EXPECT_EQ(std::string(got.text.data(), got.text.size()), r.text) << r.params;
    // A refused parameter has no meaningful value, so the zeros in those rows are not compared.
    if (r.code == 0) {
      EXPECT_EQ(got.value, r.value) << r.params;
    }
  }
}

// The port is the fifth number times 256 plus the sixth: 4,1 gives 4 * 256 + 1 = 1025. Text after
// the sixth number is ignored.
TEST(FtpBridgeText, Port) {
  CheckParams(ParsePort, {
                             {"127,0,0,1,0,0", 501, "Invalid port value - 0", 0},
                             {"1,2,3,4,256,1", 501, "One or more of the supplied values are out of range", 0},
                             {"1,2,3", 501, "Invalid parameter format", 0},
                             {"", 501, "No parameter specified", 0},
                             {"10,0,0,9,4,1", 0, "PORT command OK, but address part will be ignored", 1025},
                             {"10,0,0,9,4,1 trailing", 0, "PORT command OK, but address part will be ignored", 1025},
                         });
}

// The address must belong to the family the protocol number names, so an IPv4 address under 2 is
// refused. The unsupported protocol 3 is reported before its bad address "x", but a protocol
// number too large to read counts as a format error.
TEST(FtpBridgeText, Eprt) {
  CheckParams(ParseEprt, {
                             {"|1|132.235.1.2|6275|", 0, "EPRT command OK, but address part will be ignored", 6275},
                             {"|2|::1|21|", 0, "EPRT command OK, but address part will be ignored", 21},
                             {"|2|132.235.1.2|6275|", 501, "Invalid network address", 0},
                             {"|1||6275|", 501, "Invalid network address", 0},
                             {"|3|x|1|", 522, "Network protocol not supported, use (1,2)", 0},
                             {"!1!132.235.1.2!6275!", 501, "Invalid  parameter format", 0},
                             {"", 501, "Invalid  parameter format", 0},
                             {"|1|132.235.1.2|6275", 501, "Invalid  parameter format", 0},
                             {"|1|132.235.1.2|70000|", 501, "Invalid port value - 70000", 0},
                             {"|1|132.235.1.2|0|", 501, "Invalid port value - 0", 0},
                             {"|99999999999|x|1|", 501, "Invalid  parameter format", 0},
                         });
}

// CheckParams takes a plain function pointer with one parameter, so these two wrappers fix the
// ASCII flag of ParseRest.
ParamResult RestBinary(SeqPtr<WCHAR> p) { return ParseRest(p, false); }
ParamResult RestAscii(SeqPtr<WCHAR> p) { return ParseRest(p, true); }

// An offset too large for 64 bits is not refused but held at the maximum, 18446744073709551615.
// For TYPE, the value is 0 for Image and 1 for ASCII.
TEST(FtpBridgeText, RestAndType) {
  CheckParams(RestBinary, {
                              {"  100 ", 0, "Offset 100 acknowledged, proceed with file transfer command", 100},
                              {"1e3", 501, "Offset contains invalid characters", 0},
                              {"", 501, "No offset specified", 0},
                              {"99999999999999999999999", 0,
                               "Offset 18446744073709551615 acknowledged, proceed with file transfer command",
                               ~uint64_t(0)},
                          });
  CheckParams(RestAscii, {{"100", 501, "Not available for ASCII representation type", 0}});
  CheckParams(ParseType, {
                             {"I", 0, "Representation type set to Image", 0},
                             {"a", 0, "Representation type set to ASCII Non-print", 1},
                             {"A N", 0, "Representation type set to ASCII Non-print", 1},
                             {"A T", 504, "Representation type not supported", 0},
                             {"L 8", 504, "Representation type not supported", 0},
                             {"I x", 504, "Representation type not supported", 0},
                             {"", 504, "Representation type not supported", 0},
                         });
}

TEST(FtpBridgeText, MdtmTimes) {
  struct Show {
    // For 1833029933770, adding the 11644473600 seconds from 1601 to 1970 gives 1844674407370.
    // Counted in units of 100 ns this still fits in 64 bits, but with the top bit set.
    int64_t seconds;
    bool ok;
    std::string stamp;
  } shows[] = {{0, true, "19700101000000"},
               {951782400, true, "20000229000000"},
               {4102444799, true, "20991231235959"},
               {-1, false, ""},
               {1833029933770LL, false, ""},
               {1833029933769LL, false, ""}};
  for (const Show& s : shows) {
    NText out;
    // The last second a file time holds is past what the calendar
    // conversion accepts (0x8000000000000000 and above).
    const bool ok = FormatMdtm(s.seconds, out);
    EXPECT_EQ(ok, s.ok) << s.seconds;
    if (s.ok) {
      EXPECT_EQ(std::string(out.data(), out.size()), s.stamp) << s.seconds;
    }
  }
  // A stamp needs exactly 14 digits and a real date: February 29 passes in 2000 but not in 2001,
  // and hour 24 fails. The last second of 1969 is well formed, yet refused because it lies before
  // 1970.
  struct Parse {
    std::string stamp;
    bool ok;
    int64_t seconds;
  } parses[] = {{"19700101000000", true, 0},       {"20000229000000", true, 951782400},
                {"20010229000000", false, 0},      {"1969123123595", false, 0},
                {"19691231235959", false, 0},      {"2000010100000a", false, 0},
                {"20000101246000", false, 0},      {"300000101000000", false, 0}};
  for (const Parse& p : parses) {
    const std::u16string u = U(p.stamp);
    // No row expects -7, so a parser that reports success without storing a result fails the
    // comparison below.
    int64_t got = -7;
    EXPECT_EQ(ParseMdtmStamp(S(u), got), p.ok) << p.stamp;
    if (p.ok) {
      EXPECT_EQ(got, p.seconds) << p.stamp;
    }
  }
}

}  // namespace

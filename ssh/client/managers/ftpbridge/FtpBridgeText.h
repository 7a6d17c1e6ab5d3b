// The small pure pieces of the FTP-to-SFTP bridge: reply lines, the split
// of a command line, path joining and tidying, and the parsers of the
// commands' parameters (PORT, EPRT, REST, TYPE, the MDTM time stamp). None
// of them touches component state, so the tests and the fuzz targets call
// them directly.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpStatus.h"

namespace FtpBridgeText {

using WText = basic_ncstring<WCHAR>;
using NText = basic_ncstring<char>;

// A copy with every byte below 0x20 and 0x7F replaced by '.'.
NText FilterReplyText(SeqPtr<char> text);
// "<code> <filtered text>\r\n".
RefPtr<QtBytes> MakeFtpReply(uint32_t code, SeqPtr<char> text);
// A 211 reply: "211-first", the middle lines as they are, "211 last".
RefPtr<QtBytes> MakeFtpMultiLineReply(const SeqPtr<char>* lines, uint64_t count);
// prefix + "error code " + status name [+ ", message: " + sanitized message].
RefPtr<QtBytes> MakeSftpErrorReply(uint32_t code, const QtSftpStatus& status, SeqPtr<char> prefix);
NText SftpErrorText(const QtSftpStatus& status, SeqPtr<char> prefix);

// The command word (up to the first blank or tab) and everything after that
// one separator, untrimmed.
struct FtpLine {
  RefPtr<QtStr> m_command;
  RefPtr<QtStr> m_params;
};
FtpLine SplitFirstWord(SeqPtr<WCHAR> text);

// The client's path joined to the base directory; no segment is
// interpreted. An empty path gives the base itself.
RefPtr<QtStr> ResolvePath(const RefPtr<QtStr>& base, SeqPtr<WCHAR> path);
// "." and empty segments dropped, ".." takes the segment before it (never
// above the root), no trailing '/'.
RefPtr<QtStr> NormalizePath(SeqPtr<WCHAR> text);

// PORT h1,h2,h3,h4,p1,p2: 0 and the port, or the reply code with its text.
struct ParamResult {
  uint32_t code = 0;  // 0: accepted
  NText text;
  uint64_t value = 0;
};
ParamResult ParsePort(SeqPtr<WCHAR> params);
// EPRT |proto|address|port|: the address kind must fit the protocol.
ParamResult ParseEprt(SeqPtr<WCHAR> params);
// REST offset (blanks trimmed; decimal, saturating).
ParamResult ParseRest(SeqPtr<WCHAR> params, bool asciiType);
// TYPE: value 1 ASCII, 0 Image; code 504 otherwise.
ParamResult ParseType(SeqPtr<WCHAR> params);

// The MDTM time stamp YYYYMMDDHHMMSS of seconds since 1970 (UTC); false
// when the time cannot be shown (negative, or beyond what a file time
// holds).
bool FormatMdtm(int64_t unixSeconds, NText& out);
// The seconds since 1970 that a 14-digit stamp names; false when it is not
// 14 digits, not a valid calendar time, or before 1970.
bool ParseMdtmStamp(SeqPtr<WCHAR> stamp, int64_t& unixSeconds);

// The narrow form of a wide text (UTF-8).
NText Utf8(SeqPtr<WCHAR> text);
// Whether the text is exactly the word.
bool Is(SeqPtr<WCHAR> text, const char16_t* word);

}  // namespace FtpBridgeText

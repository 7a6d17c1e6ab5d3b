/*
 * Parses one proxy request from a byte stream that may arrive in arbitrary pieces, and builds the
 * SOCKS and HTTP replies. RequestReader::Read runs a state machine: the first byte picks SOCKS4,
 * SOCKS5 or HTTP, and later states check and erase bytes at the front of the caller's buffer while
 * filling m_request. Progress between calls lives in m_state and a few counters, so the caller
 * must keep unconsumed bytes in the same buffer and append new ones. Host names from the SOCKS and
 * HTTP paths go through SetTarget, which checks UTF-8 before converting. Failures store their text
 * in m_error.
 */
#include "ssh/client/managers/tnl/TnlProxyProtocol.h"

#include <cstring>

#include "base/TextConv.h"
#include "crypto/Xe.h"

namespace TnlProxy {

namespace {

constexpr uint64_t kMaxHost = 255;
constexpr uint64_t kMaxHeaderLine = 0x4000;

uint8_t At(const std::string& s, uint64_t i) { return static_cast<uint8_t>(s[i]); }

// 1: the input begins with the text; 0: it differs from it; -1: what is
// buffered agrees so far but is shorter.
int Prefix(const std::string& input, const char* text) {
  const uint64_t n = std::strlen(text);
  const uint64_t k = input.size() < n ? input.size() : n;
  if (input.compare(0, k, text, k) != 0) return 0;
  return k == n ? 1 : -1;
}

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// Leading zeros are skipped by testing the whole value, not the digit, so inner zeros survive: 205
// gives '2', then 205 / 10 % 10 = 0, then '5'. A byte has at most three digits, which fit in buf.
basic_ncstring<WCHAR> Decimal(uint8_t value) {
  char16_t buf[4];
  int n = 0;
  if (value >= 100) buf[n++] = static_cast<char16_t>(u'0' + value / 100);
  if (value >= 10) buf[n++] = static_cast<char16_t>(u'0' + value / 10 % 10);
  buf[n++] = static_cast<char16_t>(u'0' + value % 10);
  return basic_ncstring<WCHAR>(SeqPtr<WCHAR>(buf, static_cast<uint64_t>(n)));
}

}  // namespace

bool IsValidUtf8(const unsigned char* p, uint64_t n) {
  uint64_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    uint64_t len;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are left out because a two-byte form starting with them could only
    // encode values below 0x80, which are overlong.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Written as a subtraction because i < n holds here, so it cannot wrap. It also keeps the loop
    // below from reading past the end when a sequence is cut short.
    if (n - i < len) return false;
    for (uint64_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // These cases can only be seen in the finished value: E0 80 80 decodes to 0 (overlong), ED A0
    // 80 to 0xD800 (a surrogate) and F4 90 80 80 to 0x110000 (out of range).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Returns kFailed so that a state can store the error and leave Read in one statement.
RequestReader::Status RequestReader::Fail(const basic_ncstring<WCHAR>& text) {
  m_error = text;
  return kFailed;
}

RequestReader::Status RequestReader::Fail(const char16_t* text) { return Fail(basic_ncstring<WCHAR>(SeqPtr<WCHAR>(text))); }

RequestReader::Status RequestReader::FailWithByte(const char16_t* prefix, uint8_t value, const char16_t* suffix) {
  basic_ncstring<WCHAR> t{SeqPtr<WCHAR>(prefix)};
  t += Decimal(value);
  t += SeqPtr<WCHAR>(suffix);
  return Fail(t);
}

// The old target is left alone until both the check and the conversion have succeeded. The port is
// assigned after the text is parsed; the HTTP path passes 0 here because its port is read in a
// later state.
bool RequestReader::SetTarget(const std::string& host, uint32_t port) {
  if (!IsValidUtf8(reinterpret_cast<const unsigned char*>(host.data()), host.size())) {
    m_error = basic_ncstring<WCHAR>(SeqPtr<WCHAR>(u"The client sent a host name that is not valid UTF-8"));
    return false;
  }
  basic_ncstring<WCHAR> text;
  if (!Utf8ToUtf16(SeqPtr<char>(host.data(), host.size()), text)) {
    m_error = basic_ncstring<WCHAR>(SeqPtr<WCHAR>(u"Out of memory decoding the host name"));
    return false;
  }
  m_request.target.Clear();
  m_request.target.FromText(text.AsSeq(), 0);
  m_request.target.m_port = port;
  return true;
}

// Each pass handles one state. A break out of the outer switch loops again with the new m_state,
// so a request that arrives whole is read in one call, while kNeedMore leaves the state in place
// for the next call. After kDone the state is not moved on: a further call on a finished SOCKS4
// request would still be in kSocks4UserId and would erase the application's data up to the next
// zero byte. Use one reader per request.
RequestReader::Status RequestReader::Read(std::string& in, std::string& out) {
  for (;;) {
    switch (m_state) {
      case kDetect: {
        if (in.empty()) return kNeedMore;
        // The first byte is only looked at here. The SOCKS states index from the version byte, so
        // it has to stay in the buffer.
        const uint8_t b = At(in, 0);
        if (b == 4) {
          m_request.protocol = kSocks4;
          m_state = kSocks4Head;
          break;
        }
        if (b == 5) {
          m_request.protocol = kSocks5;
          m_state = kSocks5Methods;
          break;
        }
        const char* regular = nullptr;
        switch (b) {
          case 'C': {
            const int r = Prefix(in, "CONNECT ");
            if (r < 0) return kNeedMore;
            if (r == 0) return FailWithByte(u"Unsupported client protocol (first byte: ", b, u")");
            in.erase(0, 8);
            m_request.protocol = kHttpConnect;
            m_request.command = kConnect;
            m_state = kHttpHostStart;
            // This has to be continue: a break would leave only the inner switch and reach the
            // Prefix call below with regular still null.
            continue;
          }
          case 'D': regular = "DELETE "; break;
          case 'G': regular = "GET "; break;
          case 'H': regular = "HEAD "; break;
          case 'O': regular = "OPTIONS "; break;
          case 'T': regular = "TRACE "; break;
          // PUT and POST share their first letter. A lone "P" waits on the first test; "PO" rules
          // out PUT and then waits on POST.
          case 'P': {
            int r = Prefix(in, "PUT ");
            if (r < 0) return kNeedMore;
            if (r == 0) r = Prefix(in, "POST ");
            if (r < 0) return kNeedMore;
            if (r == 1) return Fail(u"Unsupported client protocol; the client may be expecting a regular HTTP proxy");
            return FailWithByte(u"Unsupported client protocol (first byte: ", b, u")");
          }
          default:
            return FailWithByte(u"Unsupported client protocol (first byte: ", b, u")");
        }
        // The method name is matched in full so that an HTTP client gets the more helpful message,
        // and other input that merely starts with the same letter gets the byte value.
        const int r = Prefix(in, regular);
        if (r < 0) return kNeedMore;
        if (r == 1) return Fail(u"Unsupported client protocol; the client may be expecting a regular HTTP proxy");
        return FailWithByte(u"Unsupported client protocol (first byte: ", b, u")");
      }

      // --- SOCKS4 and SOCKS4A ---
      case kSocks4Head: {
        if (in.size() < 2) return kNeedMore;
        const uint8_t command = At(in, 1);
        // Checked as soon as two bytes are there, so a bad command is refused without waiting for
        // the rest of the 8-byte head.
        if (command != kConnect && command != kBind)
          return FailWithByte(u"The client sent an unsupported SOCKS4 command (", command, u")");
        if (in.size() < 8) return kNeedMore;
        m_request.command = command;
        // Ports are sent high byte first: 0x1F 0x90 gives 0x1F00 + 0x90 = 8080. The value is kept
        // in m_port because a SOCKS4A host name is read in a later state, after these bytes are
        // erased.
        m_port = uint32_t(At(in, 2)) << 8 | At(in, 3);
        m_socks4a = At(in, 4) == 0 && At(in, 5) == 0 && At(in, 6) == 0 && At(in, 7) != 0;
        if (!m_socks4a) {
          m_request.target.Clear();
          m_request.target.FromIpv4(uint32_t(At(in, 4)) << 24 | uint32_t(At(in, 5)) << 16 | uint32_t(At(in, 6)) << 8 |
                                    At(in, 7));
          m_request.target.m_port = m_port;
        }
        in.erase(0, 8);
        m_state = kSocks4UserId;
        break;
      }
      case kSocks4UserId: {
        // Dropped as it arrives: its length does not matter.
        const std::string::size_type end = in.find('\0');
        // With no terminator yet, everything buffered belongs to the user id and can go, so the
        // buffer does not grow however long the id is.
        if (end == std::string::npos) {
          in.clear();
          return kNeedMore;
        }
        in.erase(0, end + 1);
        // For plain SOCKS4 the target was already set in kSocks4Head, so the request ends with the
        // user id.
        if (!m_socks4a) return kDone;
        m_state = kSocks4Host;
        break;
      }
      case kSocks4Host: {
        const std::string::size_type end = in.find('\0');
        // Tested before the terminator is required: 255 bytes without one still wait, 256 fail at
        // once, so a client cannot make the buffer grow by never ending the name.
        if ((end == std::string::npos ? in.size() : end) > kMaxHost)
          return Fail(u"The client sent a SOCKS4A host name longer than 255 bytes");
        if (end == std::string::npos) return kNeedMore;
        if (!SetTarget(in.substr(0, end), m_port)) return kFailed;
        in.erase(0, end + 1);
        return kDone;
      }

      // --- SOCKS5 ---
      case kSocks5Methods: {
        if (in.size() < 2) return kNeedMore;
        const uint64_t n = At(in, 1);
        if (in.size() < 2 + n) return kNeedMore;
        // The bound matters because later bytes may already be buffered. In 05 01 00 the zero is
        // at index 2, below 2 + 1, so no authentication is on offer; in 05 01 02 00 it is at index
        // 3, outside the list. A missing zero gives npos, which also fails the test.
        const bool noAuth = in.find('\0', 2) < 2 + n;
        in.erase(0, 2 + n);
        if (!noAuth) {
          out += std::string("\x05\xFF", 2);
          return Fail(u"The client did not offer the supported SOCKS5 authentication method");
        }
        // The length is given explicitly because the second byte is zero and would otherwise end
        // the string.
        out += std::string("\x05\x00", 2);
        m_state = kSocks5Request;
        break;
      }
      case kSocks5Request: {
        // Checked field by field as the bytes come; consumed when complete.
        const NetAddress none;
        if (in.empty()) return kNeedMore;
        // The request repeats the version byte. Nothing is erased before the request is complete,
        // so each new call repeats these checks from the start on the same bytes.
        if (At(in, 0) != 5) {
          out += Socks5Reply(1, none);
          return FailWithByte(u"The client advertised SOCKS5 but sent a request with invalid version (", At(in, 0),
                              u")");
        }
        if (in.size() < 2) return kNeedMore;
        const uint8_t command = At(in, 1);
        if (command == 3) {
          out += Socks5Reply(7, none);
          return Fail(u"The client sent a SOCKS5 UDP ASSOCIATE command - not supported");
        }
        if (command != kConnect && command != kBind) {
          out += Socks5Reply(7, none);
          return FailWithByte(u"The client sent an unsupported SOCKS5 command (", command, u")");
        }
        if (in.size() < 4) return kNeedMore;
        const uint8_t type = At(in, 3);
        uint64_t addressLength;
        uint64_t addressAt = 4;
        if (type == 1) {
          addressLength = 4;
        } else if (type == 4) {
          addressLength = 16;
        } else if (type == 3) {
          if (in.size() < 5) return kNeedMore;
          // The length is a single byte, so the name cannot exceed 255 and needs no check against
          // kMaxHost.
          addressLength = At(in, 4);
          addressAt = 5;
        } else {
          out += Socks5Reply(8, none);
          return FailWithByte(u"The client sent an unsupported SOCKS5 address type (", type, u")");
        }
        // The last 2 bytes are the port. An IPv4 request takes 4 + 4 + 2 = 10 bytes and an 11-byte
        // name 5 + 11 + 2 = 18; the largest possible is 5 + 255 + 2 = 262.
        const uint64_t total = addressAt + addressLength + 2;
        if (in.size() < total) return kNeedMore;
        m_request.command = command;
        const uint32_t port = uint32_t(At(in, total - 2)) << 8 | At(in, total - 1);
        if (type == 3) {
          if (!SetTarget(in.substr(addressAt, addressLength), port)) return kFailed;
        } else {
          m_request.target.Clear();
          if (type == 1) {
            m_request.target.FromIpv4(uint32_t(At(in, 4)) << 24 | uint32_t(At(in, 5)) << 16 |
                                      uint32_t(At(in, 6)) << 8 | At(in, 7));
          } else {
            Ipv6Address a{};
            std::memcpy(&a, in.data() + 4, 16);
            m_request.target.FromIpv6(a);
            m_request.target.m_scopeId = 0;
          }
          m_request.target.m_port = port;
        }
        in.erase(0, total);
        return kDone;
      }

      // --- HTTP CONNECT ---
      case kHttpHostStart:
        if (in.empty()) return kNeedMore;
        // The bracket is noted but not consumed. Inside brackets a colon is part of an IPv6
        // literal, so kHttpHost needs a different set of end characters.
        m_bracketed = in[0] == '[';
        m_scanned = 0;
        m_state = kHttpHost;
        break;
      case kHttpHost: {
        const char* ends = m_bracketed ? "] \t\r\n" : ": \t\r\n";
        // The search resumes at m_scanned, so bytes already searched in earlier calls are not
        // searched again. The count 5 is the number of characters in either set.
        const std::string::size_type end = in.find_first_of(ends, m_scanned, 5);
        const uint64_t position = end == std::string::npos ? in.size() : end;
        if (position > kMaxHost) return Fail(u"HTTP CONNECT host name is too long");
        if (end == std::string::npos) {
          m_scanned = in.size();
          return kNeedMore;
        }
        // The closing bracket belongs to the host text: in "[::1]:22" it is at index 4, so 5 bytes
        // are taken and ":22" is left for kHttpColon.
        const uint64_t hostLength = m_bracketed ? end + 1 : end;
        if (!SetTarget(in.substr(0, hostLength), 0)) return kFailed;
        in.erase(0, hostLength);
        m_state = kHttpColon;
        break;
      }
      case kHttpColon:
        if (in.empty()) return kNeedMore;
        if (in[0] != ':') return Fail(u"Unexpected HTTP CONNECT port delimiter");
        in.erase(0, 1);
        m_port = 0;
        m_state = kHttpPort;
        break;
      case kHttpPort: {
        // Digits are consumed as they come; leading zeros cost nothing.
        uint64_t i = 0;
        while (i < in.size() && IsDigit(At(in, i))) {
          m_port = m_port * 10 + (At(in, i) - '0');
          ++i;
          // Checked after every digit, so m_port never goes above 65535 * 10 + 9 = 655359 and
          // cannot overflow however many digits come. The value carries over when the digits are
          // split between calls.
          if (m_port > 65535) return Fail(u"Invalid HTTP CONNECT port number (>65535)");
        }
        in.erase(0, i);
        if (in.empty()) return kNeedMore;
        if (in[0] != ' ') return Fail(u"Invalid HTTP CONNECT port parameter");
        in.erase(0, 1);
        m_request.target.m_port = m_port;
        m_state = kHttpVersion;
        break;
      }
      case kHttpVersion: {
        const int r = Prefix(in, "HTTP/");
        if (r == 0) return Fail(u"Invalid HTTP CONNECT version format");
        // From here each byte is checked as soon as it is present, but the 8 bytes of "HTTP/x.y"
        // are erased only together, so a repeated call starts from the same offsets.
        if (r < 0 || in.size() < 6) return kNeedMore;
        if (!IsDigit(At(in, 5))) return Fail(u"Invalid HTTP CONNECT major version digit");
        if (in.size() < 7) return kNeedMore;
        if (in[6] != '.') return Fail(u"Invalid HTTP CONNECT version separator");
        if (in.size() < 8) return kNeedMore;
        if (!IsDigit(At(in, 7))) return Fail(u"Invalid HTTP CONNECT minor version digit");
        m_request.httpMajor = static_cast<uint8_t>(At(in, 5) - '0');
        m_request.httpMinor = static_cast<uint8_t>(At(in, 7) - '0');
        in.erase(0, 8);
        m_state = kHttpLineEnd;
        break;
      }
      case kHttpLineEnd:
        if (in.empty()) return kNeedMore;
        if (in[0] == '\n') {
          in.erase(0, 1);
        } else if (in[0] == '\r') {
          // A lone CR stays in the buffer until the next byte shows whether it is a proper CR LF.
          if (in.size() < 2) return kNeedMore;
          if (in[1] != '\n') return Fail(u"Invalid HTTP CONNECT line ending");
          in.erase(0, 2);
        } else {
          return Fail(u"Invalid HTTP CONNECT version format");
        }
        m_lineLength = 0;
        m_state = kHttpHeaders;
        break;
      case kHttpHeaders: {
        // Header lines are dropped as they come; only the current line's
        // length is counted.
        const std::string::size_type end = in.find_first_of("\r\n", 0, 2);
        const uint64_t skipped = end == std::string::npos ? in.size() : end;
        // Adds up over calls, since a line may come in many pieces that are each erased. If the
        // call stops at a CR waiting for its LF, the next call skips 0 bytes and the count stays
        // right.
        m_lineLength += skipped;
        in.erase(0, skipped);
        if (m_lineLength > kMaxHeaderLine) return Fail(u"HTTP CONNECT header too long");
        if (in.empty()) return kNeedMore;
        if (in[0] == '\r') {
          if (in.size() < 2) return kNeedMore;
          if (in[1] != '\n') return Fail(u"Invalid HTTP CONNECT line ending");
          in.erase(0, 2);
        } else {
          in.erase(0, 1);
        }
        // An empty line ends the headers: "Host: a", CR LF, CR LF counts 7, is reset, then counts
        // 0 and finishes. Bytes after it stay in the input.
        if (m_lineLength == 0) return kDone;
        m_lineLength = 0;
        break;
      }
    }
  }
}

// The first byte stays zero, and the port is written high byte first whatever the machine's byte
// order.
std::string Socks4Reply(uint8_t code, const NetAddress& address) {
  std::string r(8, '\0');
  r[1] = static_cast<char>(code);
  r[2] = static_cast<char>(address.m_port >> 8 & 0xFF);
  r[3] = static_cast<char>(address.m_port & 0xFF);
  if (address.m_kind == NetAddress::kIpv4 && address.m_bytes.size() == 4)
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(address.m_bytes[i]);
  return r;
}

std::string Socks5Reply(uint8_t code, const NetAddress& address) {
  std::string r;
  r += '\x05';
  r += static_cast<char>(code);
  r += '\0';
  // The address type is written only when the stored size matches it, so the type byte and the
  // number of bytes after it always agree. Anything that fits no form goes out as four zero bytes
  // of IPv4.
  if (address.m_kind == NetAddress::kIpv6 && address.m_bytes.size() == 16) {
    r += '\x04';
    r.append(reinterpret_cast<const char*>(&address.m_bytes[0]), 16);
  } else if (address.m_kind == NetAddress::kName) {
    r += '\x03';
    // The name's length has to fit in one byte, hence the cut. The test on m below avoids taking
    // the address of an element in an empty array.
    const uint64_t m = address.m_bytes.size() > 255 ? 255 : address.m_bytes.size();
    r += static_cast<char>(m);
    if (m) r.append(reinterpret_cast<const char*>(&address.m_bytes[0]), m);
  } else {
    r += '\x01';
    if (address.m_kind == NetAddress::kIpv4 && address.m_bytes.size() == 4)
      r.append(reinterpret_cast<const char*>(&address.m_bytes[0]), 4);
    else
      r.append(4, '\0');
  }
  r += static_cast<char>(address.m_port >> 8 & 0xFF);
  r += static_cast<char>(address.m_port & 0xFF);
  return r;
}

std::string HttpReply(uint8_t major, uint8_t minor, const char* status) {
  std::string r = (major == 0 || (major == 1 && minor == 0)) ? "HTTP/1.0 " : "HTTP/1.1 ";
  r += status;
  // Has to run before the final line ends are appended. A line break within the status text would
  // otherwise end the status line early: "403 a", CR LF, "b" becomes "403 a..b".
  for (char& c : r)
    if (c == '\r' || c == '\n') c = '.';
  r += "\r\n\r\n";
  return r;
}

uint16_t RandomPortNumber(uint16_t max) {
  unsigned char b[2];
  Xe::InstanceRef().GenRandomBytes(b, 2);
  const uint32_t r = uint32_t(b[0]) << 8 | b[1];
  // max must be at least 1024, or the divisor is zero or wraps. For max 65535 the divisor is
  // 64512, so r = 65000 leaves 488 and gives port 1512; the largest remainder, 64511, gives 65535.
  return static_cast<uint16_t>(1024 + r % (uint32_t(max) - 1023));
}

}  // namespace TnlProxy

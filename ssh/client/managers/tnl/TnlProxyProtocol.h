// The local proxy server's protocols: the request reader that finds out
// which protocol a local application speaks (SOCKS4, SOCKS4A, SOCKS5 or an
// HTTP CONNECT request) and reads exactly one request, and the replies.
//
// The reader is fed the application's bytes in whatever pieces they come
// and consumes from the front of its input what it has read; what follows
// the request stays there (it is the application's first data for the
// target). It never holds more than one field of bounded size: a SOCKS4
// user id and HTTP header lines are dropped as they arrive, host names are
// refused beyond 255 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/basic_ncstring.h"
#include "net/NetAddress.h"

namespace TnlProxy {

enum Protocol : int32_t { kSocks4 = 1, kSocks5 = 2, kHttpConnect = 3 };
enum Command : int32_t { kConnect = 1, kBind = 2 };

struct Request {
  int32_t protocol = 0;
  int32_t command = 0;
  NetAddress target;
  uint8_t httpMajor = 0;
  uint8_t httpMinor = 0;
};

class RequestReader {
 public:
  enum Status { kNeedMore, kDone, kFailed };

  // Reads from the front of input, erasing what it consumed. Replies the
  // reader makes itself (the SOCKS5 method choice and SOCKS5 refusals) are
  // appended to toClient. kFailed: the request broke the protocol (Error()
  // says how); the connection is to be closed after toClient is sent.
  Status Read(std::string& input, std::string& toClient);

  const Request& GetRequest() const { return m_request; }
  const basic_ncstring<WCHAR>& Error() const { return m_error; }

 private:
  enum State {
    kDetect,
    kSocks4Head,
    kSocks4UserId,
    kSocks4Host,
    kSocks5Methods,
    kSocks5Request,
    kHttpHostStart,
    kHttpHost,
    kHttpColon,
    kHttpPort,
    kHttpVersion,
    kHttpLineEnd,
    kHttpHeaders,
  };
  Status Fail(const basic_ncstring<WCHAR>& text);
  Status Fail(const char16_t* text);
  Status FailWithByte(const char16_t* prefix, uint8_t value, const char16_t* suffix);
  // Host-name bytes of a request: an IPv4 or IPv6 literal becomes that
  // address, anything else a host name. False (and the error set) when the
  // bytes are not valid UTF-8.
  bool SetTarget(const std::string& host, uint32_t port);

  State m_state = kDetect;
  Request m_request;
  basic_ncstring<WCHAR> m_error;
  bool m_socks4a = false;
  bool m_bracketed = false;
  uint64_t m_scanned = 0;
  uint32_t m_port = 0;
  uint64_t m_lineLength = 0;
};

// The 8-byte SOCKS4 reply: code (90 granted, 91 refused) and the address's
// port and IPv4 bytes (zero for any other address).
std::string Socks4Reply(uint8_t code, const NetAddress& address);
// The SOCKS5 reply: 10 bytes for IPv4 or no address, 22 for IPv6, 7 + m for
// a host name of m bytes (cut to 255).
std::string Socks5Reply(uint8_t code, const NetAddress& address);
// "HTTP/1.0 " for versions 0.x and 1.0, else "HTTP/1.1 ", the status text
// (CR and LF made "."), then an empty header block.
std::string HttpReply(uint8_t major, uint8_t minor, const char* status);

// A random port in [1024, max], for replies that name no real socket and
// for the ports of bind attempts.
uint16_t RandomPortNumber(uint16_t max);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool IsValidUtf8(const unsigned char* p, uint64_t n);

}  // namespace TnlProxy

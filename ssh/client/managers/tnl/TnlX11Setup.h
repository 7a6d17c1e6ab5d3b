// The X11 connection set-up request as a forwarded X11 channel sees it:
// the first bytes a remote X client sends, with the authorization it
// presents. All 16-bit fields are in the byte order its first byte names
// (0x42 'B' most significant first, anything else least significant first).
#pragma once

#include <cstdint>
#include <string>

#include "base/datavect.h"

namespace TnlX11 {

constexpr uint64_t kHeaderLength = 12;

// The whole request's length, from its first 12 bytes:
// 12 + n + pad(n) + d + pad(d).
uint64_t SetupLength(const unsigned char* header);

// Empty when the request's authorization is MIT-MAGIC-COOKIE-1 (letters in
// any case) with exactly the expected cookie (compared in constant time);
// else the refusal reason: "Unexpected authorization protocol." or
// "Incorrect authorization cookie.". The request is complete.
std::string CheckAuthorization(const unsigned char* request, const datavect<unsigned char>& expectedCookie);

// The Failed reply to the request, in its byte order.
std::string FailedReply(const unsigned char* request, const std::string& reason);

// The request as the local X server gets it: the client's byte order and
// protocol version, with the local cookie (or no authorization when the
// cookie is empty).
std::string RewrittenRequest(const unsigned char* request, const datavect<unsigned char>& localCookie);

}  // namespace TnlX11

// Helpers of the codec tests: hex texts to bytes and back, and the messages
// of a context as plain strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/OpCx.h"
#include "base/datavect.h"

// "00 00 00 04 0a" (spaces ignored) to bytes.
inline std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<unsigned char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const unsigned char* p, uint64_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint64_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const datavect<unsigned char>& v) { return ToHex(v.p_, v.s_); }
inline std::string ToHex(const std::vector<unsigned char>& v) { return ToHex(v.data(), v.size()); }
inline std::string NormHex(const std::string& text) { return ToHex(Hex(text)); }

// UTF-16 (ASCII in practice) to a narrow string for readable failures.
inline std::string Narrow(SeqPtr<WCHAR> s) {
  std::string out;
  for (uint64_t i = 0; i < s.size(); ++i) out += s[i] < 128 ? static_cast<char>(s[i]) : '?';
  return out;
}

inline std::vector<std::string> Messages(const OpCx& cx) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < cx.MessageCount(); ++i) out.push_back(Narrow(cx.Messages()[i].AsSeq()));
  return out;
}

// Helpers of the crypto tests: narrow views of wide texts and byte vectors.
#pragma once

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

#include <string>
#include <vector>

// Converts between the library's wide texts and byte buffers and the standard strings and vectors
// that the tests compare and print. Each unit outside ASCII narrows to '?', so different wide
// texts can compare equal afterwards.
inline std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (WCHAR c : w) s.push_back(c < 128 ? static_cast<char>(c) : '?');
  return s;
}
inline std::string Narrow(const basic_ncstring<WCHAR>& w) { return Narrow(w.AsSeq()); }

inline std::vector<unsigned char> Vec(const datavect<unsigned char>& v) {
  return v.empty() ? std::vector<unsigned char>() : std::vector<unsigned char>(v.begin(), v.end());
}

// The view borrows the vector's memory, so the vector must outlive it and keep its size.
inline SeqPtr<unsigned char> View(const std::vector<unsigned char>& v) { return SeqPtr<unsigned char>(v.data(), v.size()); }
inline SeqPtr<unsigned char> View(const datavect<unsigned char>& v) {
  return v.empty() ? SeqPtr<unsigned char>() : SeqPtr<unsigned char>(v.begin(), v.size());
}

inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> b;
  // An odd last digit is dropped: "0A1" gives only 0A.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}
inline std::string ToHexText(const std::vector<unsigned char>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// Small helpers of the key code over byte vectors: a view of one, a
// comparison of two, and a buffer of secret bytes wiped when it goes.
#pragma once

#include <cstring>

#include "base/NoCrtAllocFail.h"
#include "base/SeqPtr.h"
#include "base/datavect.h"

inline SeqPtr<unsigned char> ViewOf(const datavect<unsigned char>& v) {
  return v.empty() ? SeqPtr<unsigned char>() : SeqPtr<unsigned char>(v.begin(), v.size());
}

inline bool SameBytes(SeqPtr<unsigned char> a, SeqPtr<unsigned char> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline bool SameBytes(const datavect<unsigned char>& a, const datavect<unsigned char>& b) {
  return SameBytes(ViewOf(a), ViewOf(b));
}

// Plain secret bytes (a decrypted key, a recovered secret), wiped on every
// way out of the scope that holds them.
struct WipedBytes {
  datavect<unsigned char> v;
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() {
    if (!v.empty()) WipeMemory(v.data(), v.size());
  }
  SeqPtr<unsigned char> View() const { return ViewOf(v); }
};

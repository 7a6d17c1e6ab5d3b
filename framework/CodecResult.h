// The result of every encode and decode primitive and of every Encode and
// Decode of a quantum: whether the whole item was written or read, and how
// many bytes that took (size words included). A failure always reports 0.
#pragma once

#include <cstdint>

struct CodecResult {
  bool ok = false;
  uint64_t size = 0;

  static constexpr CodecResult Success(uint64_t n) { return CodecResult{true, n}; }
  static constexpr CodecResult Failure() { return CodecResult{false, 0}; }
};

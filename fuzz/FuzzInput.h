// Takes typed values off the front of a fuzz input; once the bytes run out
// every value reads as zero and every text as empty, so a target can build
// its whole structure from any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  bool Empty() const { return m_at >= m_size; }
  size_t Left() const { return m_size - m_at; }

  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  uint64_t U64() { return (uint64_t(U32()) << 32) | U32(); }

  // Up to n bytes (fewer when the input ends).
  std::string Bytes(size_t n) {
    if (n > Left()) n = Left();
    std::string s(reinterpret_cast<const char*>(m_data + m_at), n);
    m_at += n;
    return s;
  }
  // A length byte, then that many UTF-16 units (two bytes each, big-endian)
  // kept alive, terminated, for as long as this object lives; the length
  // byte 0xFF gives null.
  const char16_t* Text() {
    const uint8_t n = Byte();
    if (n == 0xFF) return nullptr;
    std::u16string& s = m_texts.emplace_back();
    for (uint8_t i = 0; i < n && !Empty(); ++i) {
      const char16_t hi = Byte();
      s.push_back(static_cast<char16_t>((hi << 8) | Byte()));
    }
    // A unit 0 ends the text where a module's terminated text would end.
    return s.c_str();
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
  std::deque<std::u16string> m_texts;
};

/*
 * Converts counter values to handle bytes, lowest byte first, and back, and orders handles for
 * tables.
 */
#include "vfs/KroHandles.h"

#include <cstring>

bool KroHandleLess::operator()(const SeqPtr<unsigned char>& a, const SeqPtr<unsigned char>& b) const {
  const uint64_t n = a.size() < b.size() ? a.size() : b.size();
  // This is not numeric order: 256, as 00 01, sorts before 1, as 01.
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}

RefPtr<QtBytes> KroHandles::NewHandle() {
  RefPtr<QtBytes> h(new QtBytes);
  HandleFromNumber(++m_handleCounter, h->GetWritable());
  return h;
}

void HandleFromNumber(uint64_t number, datavect<unsigned char>& bytes) {
  bytes.clear();
  for (; number != 0; number >>= 8) bytes.push_back(static_cast<unsigned char>(number & 0xFF));
}

bool NumberFromHandle(SeqPtr<unsigned char> bytes, uint64_t& number) {
  // A zero last byte is refused because 01 and 01 00 would both be 1.
  if (bytes.size() > 8 || (!bytes.empty() && bytes[bytes.size() - 1] == 0)) return false;
  uint64_t n = 0;
  for (uint64_t i = bytes.size(); i > 0; --i) n = (n << 8) | bytes[i - 1];
  number = n;
  return true;
}

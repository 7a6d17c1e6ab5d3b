#include "ssh/client/ConvertNewlines.h"

#include <cstring>

namespace {

// Whether the n bytes at p are the first n bytes of seq.
bool IsPrefix(const unsigned char* p, uint64_t n, SeqPtr<unsigned char> seq) {
  return n <= seq.size() && std::memcmp(p, seq.data(), n) == 0;
}

}  // namespace

int32_t ConvertNewlines(datavect<unsigned char>& data, datavect<unsigned char>& carry, SeqPtr<unsigned char> from,
                        SeqPtr<unsigned char> to) {
  if (!carry.empty()) {
    datavect<unsigned char> joined;
    joined.reserve(carry.size() + data.size());
    joined.append(carry);
    joined.append(data);
    data = static_cast<datavect<unsigned char>&&>(joined);
    carry.clear();
  }
  if (from.empty() || to.empty()) return 0;

  const uint64_t n = data.size(), nf = from.size(), nt = to.size();
  // The matches, left to right, and where a partial match at the end
  // begins (n when none does).
  uint64_t matches = 0, tail = n;
  const unsigned char* p = data.data();
  for (uint64_t i = 0; i < n;) {
    const uint64_t left = n - i;
    if (left >= nf) {
      if (std::memcmp(p + i, from.data(), nf) == 0) {
        ++matches;
        i += nf;
        continue;
      }
    } else if (IsPrefix(p + i, left, from)) {
      tail = i;
      break;
    }
    ++i;
  }

  datavect<unsigned char> out;
  if (matches != 0) {
    // Shorter or equal replacements are written over the data itself (the
    // write position never passes the read position); longer ones need a
    // new buffer.
    const bool inPlace = nt <= nf;
    if (!inPlace) out.resize(tail + matches * (nt - nf));
    unsigned char* w = inPlace ? data.data() : out.data();
    const unsigned char* r = data.data();
    uint64_t wi = 0;
    for (uint64_t i = 0; i < tail;) {
      if (tail - i >= nf && std::memcmp(r + i, from.data(), nf) == 0) {
        std::memmove(w + wi, to.data(), nt);
        wi += nt;
        i += nf;
      } else {
        w[wi++] = r[i++];
      }
    }
    if (tail < n) carry.append(data.data() + tail, n - tail);
    if (inPlace) {
      data.resize(wi);
    } else {
      data = static_cast<datavect<unsigned char>&&>(out);
    }
  } else if (tail < n) {
    carry.append(data.data() + tail, n - tail);
    data.resize(tail);
  }
  return static_cast<int32_t>(static_cast<int64_t>(matches) * (static_cast<int64_t>(nt) - static_cast<int64_t>(nf)));
}

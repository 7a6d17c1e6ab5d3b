// Streaming newline conversion under arbitrary text, sequences and block
// splits: any split gives what one block gives (data and carry, and the
// summed length changes), and LF to CR LF and back is the identity for
// text without CR.
// Input: a byte picking the sequences (or giving their lengths, then their
// bytes), then pairs (split length, text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "ssh/client/ConvertNewlines.h"

namespace {

datavect<unsigned char> V(const std::string& s) {
  return datavect<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string S(const datavect<unsigned char>& v) {
  return v.empty() ? std::string() : std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
SeqPtr<unsigned char> Seq(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  std::string from, to;
  const uint8_t pick = in.Byte();
  switch (pick % 4) {
    case 0: from = "\r\n", to = "\n"; break;
    case 1: from = "\n", to = "\r\n"; break;
    case 2: from = "\r\n", to = "\r"; break;
    default:
      from = in.Bytes(in.Byte() % 5);
      to = in.Bytes(in.Byte() % 5);
      break;
  }
  std::string text;
  std::vector<size_t> cuts;
  while (!in.Empty()) {
    const size_t n = in.Byte() % 16;
    text += in.Bytes(n);
    cuts.push_back(text.size());
  }

  datavect<unsigned char> whole = V(text), carry;
  const int32_t total = ConvertNewlines(whole, carry, Seq(from), Seq(to));
  const std::string expected = S(whole) + S(carry);
  KRO_FUZZ_CHECK(carry.size() < (from.empty() || to.empty() ? 1 : from.size()));

  std::string got;
  int64_t sum = 0;
  datavect<unsigned char> c2;
  size_t at = 0;
  for (size_t cut : cuts) {
    datavect<unsigned char> part = V(text.substr(at, cut - at));
    sum += ConvertNewlines(part, c2, Seq(from), Seq(to));
    got += S(part);
    at = cut;
  }
  got += S(c2);
  if (!from.empty() && !to.empty()) {
    KRO_FUZZ_CHECK(got == expected);
    KRO_FUZZ_CHECK(sum == total);
  }

  std::string noCr;
  for (char c : text)
    if (c != '\r') noCr += c;
  datavect<unsigned char> d = V(noCr), c3;
  ConvertNewlines(d, c3, Seq("\n"), Seq("\r\n"));
  KRO_FUZZ_CHECK(c3.empty());
  ConvertNewlines(d, c3, Seq("\r\n"), Seq("\n"));
  KRO_FUZZ_CHECK(S(d) + S(c3) == noCr);
  return 0;
}

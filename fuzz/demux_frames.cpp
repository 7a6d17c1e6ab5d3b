// Fuzzes the frame splitter of the demultiplexer with what a peer writes on
// a pipe: size words, type names, frames too short for their fields and
// frames over the limit, cut into blocks of any size.
//
// Input: one byte choosing the frame-size limit (0: none, else 8 times the
// byte), one byte for the cut (0: all at once, else blocks of that many
// bytes), then the stream. The demultiplexer delivers QtBytes and QtStr;
// frames of any other type are dropped.
//
// Checks: a run without an error took the stream as whole frames, none over
// the limit, delivered every QtBytes frame's bytes as they were written and
// one item per QtStr frame, in order, and then the end of the stream; a
// run that failed delivered at most the frames before the fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "tests/framework/FramingTestGraph.h"

using namespace framingtest;

namespace {

uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

const QuantumRegistry& Registry() {
  static QuantumRegistry* const registry = [] {
    auto* r = new QuantumRegistry;
    RegisterQuantumClasses<QtBytes, QtStr>(*r);
    return r;
  }();
  return *registry;
}

// What a sound splitter delivers for the stream's whole frames: "B:<bytes>"
// for QtBytes, "S" for QtStr, nothing for other types. `whole` tells whether
// the stream is whole frames within the limit and nothing else.
std::vector<std::string> Expected(const unsigned char* p, size_t size, uint64_t max, bool& whole) {
  std::vector<std::string> items;
  size_t at = 0;
  whole = false;
  while (size - at >= 4) {
    const uint32_t frame = Be32(p + at);
    if (frame > max || frame < 8 || size - at < frame) return items;
    const uint32_t nameLen = Be32(p + at + 4);
    if (nameLen > frame - 8) return items;
    const std::string name(reinterpret_cast<const char*>(p + at + 8), nameLen);
    const unsigned char* body = p + at + 8 + nameLen;
    const uint64_t bodyLen = frame - 8 - nameLen;
    if (name == "QtBytes") {
      if (bodyLen < 4 || Be32(body) > bodyLen - 4) return items;
      items.push_back("B:" + std::string(reinterpret_cast<const char*>(body + 4), Be32(body)));
    } else if (name == "QtStr") {
      items.push_back("S");
    }
    at += frame;
  }
  whole = at == size;
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Registry();
  if (size < 2) return 0;
  const uint32_t max = data[0] ? uint32_t(data[0]) * 8 : 0xFFFFFFFFu;
  const size_t cut = data[1];
  const unsigned char* stream = data + 2;
  const size_t length = size - 2;

  Collected got;
  {
    StrellCtlST ctl;
    Harness* h = new Harness(
        [max](Harness& self) {
          TestDemux* d = new TestDemux(max);
          StrellLinks links;
          links.Add(&self.bytesOut, &d->m_bytesIn);
          links.Add(&self.eofOut, &d->m_eofIn);
          links.Add(&d->bytesOut, &self.bytesIn);
          links.Add(&d->strOut, &self.strIn);
          links.Add(&d->m_eofOut, &self.eofIn);
          self.Child(u"demux", d, links);
        },
        got);
    const std::string all(reinterpret_cast<const char*>(stream), length);
    for (size_t i = 0; i < all.size(); i += cut ? cut : all.size())
      h->feed.push_back(RefPtr<Quantum>(MakeBytes(all.substr(i, cut ? cut : all.size())).Get()));
    h->feed.push_back(RefPtr<Quantum>(new QtEof));
    ctl.AddComponent(OwnPtr<StrellComponent>(h), u"root");
    ctl.Run();
  }

  bool whole = false;
  const std::vector<std::string> expected = Expected(stream, length, max, whole);
  std::vector<std::string> items;
  for (const std::string& item : got.items) items.push_back(item[0] == 'S' ? "S" : item);
  KRO_FUZZ_CHECK(got.errors.size() <= 1);
  if (got.errors.empty()) {
    KRO_FUZZ_CHECK(whole);
    KRO_FUZZ_CHECK(!items.empty() && items.back() == "EOF");
    items.pop_back();
    KRO_FUZZ_CHECK(items == expected);
  } else {
    KRO_FUZZ_CHECK(items.size() <= expected.size() + 1);
    for (size_t i = 0; i < items.size() && i < expected.size(); ++i) KRO_FUZZ_CHECK(items[i] == expected[i]);
  }
  return 0;
}

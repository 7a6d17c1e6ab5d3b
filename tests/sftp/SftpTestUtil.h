// Helpers of the SFTP codec tests: builders of message members, the
// registry the envelope needs, and packets through the decoder and encoder
// as hex texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "sftp/RegisterSftpQuanta.h"
#include "sftp/codec/SftpDecoder.h"
#include "sftp/codec/SftpEncoder.h"
#include "sftp/messages/SftpMessages.h"
#include "tests/framework/CodecTestUtil.h"

// Turns short literals into message members and carries packets through the codec in both
// directions, with hex text as the common form for comparison. Encoding gathers result, bytes and
// messages in one Encoded; decoding does the same in a Decoded, which also keeps the packet.
// Neither path asserts anything itself, so a test can expect a failure as easily as a success.
// Tests that decode content derive from the fixture at the end, which fills the registry first.
inline RefPtr<QtStr> Str(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

inline RefPtr<QtBytes> Bytes(const std::vector<unsigned char>& b) {
  RefPtr<QtBytes> q(new QtBytes);
  q->GetWritable().assign(b.data(), b.size());
  return q;
}

inline std::string Text(const ncwstring& s) { return Narrow(s.AsSeq()); }
// An absent string reads differently from an empty one, so a test can tell the two apart.
inline std::string Text(const RefPtr<QtStr>& s) { return s ? Narrow(s->AsSeq()) : "<absent>"; }

inline std::string HexOf(const RefPtr<QtBytes>& b) {
  const SeqPtr<unsigned char> d = b->GetData();
  return ToHex(d.data(), d.size());
}

template <class T>
RefPtr<QtVectS<T>> Vect(std::initializer_list<RefPtr<T>> items) {
  RefPtr<QtVectS<T>> v(new QtVectS<T>);
  for (const RefPtr<T>& i : items) v->Add(i);
  return v;
}

// The result and the bytes (hex) of one encoded packet.
struct Encoded {
  int result;
  std::string hex;
  std::vector<std::string> messages;
};

inline Encoded EncodePacket(uint32_t version, const QtSftpPacket& p, uint32_t options = 0,
                            uint32_t maximum = SftpEncoder::kServerMaximum) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  Encoded e;
  e.result = SftpEncoder::Encode(ctx, version, maximum, p, options);
  e.hex = ToHex(out);
  e.messages = Messages(ctx);
  return e;
}

// Takes the content as a bare pointer and puts it in a RefPtr, so callers can pass a freshly
// created object and need not delete it.
inline Encoded EncodeContent(uint32_t version, unsigned char type, QuantumS* content, uint32_t options = 0,
                             uint32_t id = 7) {
  QtSftpPacket p(id, type, RefPtr<QuantumS>(content));
  return EncodePacket(version, p, options);
}

// One packet decoded from hex.
struct Decoded {
  int result;
  RefPtr<QtSftpPacket> packet;
  uint64_t consumed;
  std::vector<std::string> messages;

  template <class T>
  T& As() const {
    T* t = T::Cast(packet->m_content);
    // A wrong class ends the test with an exception instead of a null dereference.
    if (!t) throw std::runtime_error("content of another class");
    return *t;
  }
};

inline Decoded DecodePacket(uint32_t version, const std::string& hex, uint32_t options = 0,
                            uint32_t limit = SftpDecoder::kServerLimit) {
  const std::vector<unsigned char> bytes = Hex(hex);
  StaticDecodeContext ctx(bytes.data(), bytes.size());
  Decoded d;
  d.packet = RefPtr<QtSftpPacket>(new QtSftpPacket);
  d.result = SftpDecoder::Decode(ctx, version, limit, d.packet.GetRef(), options);
  // Lets a test check how far the decoder read, for instance that bytes after the packet were left
  // alone.
  d.consumed = ctx.Position();
  d.messages = Messages(ctx);
  return d;
}

// A packet's hex from its type, id (none for INIT and VERSION) and body.
inline std::string Frame(const std::string& typeIdAndBody) {
  const std::vector<unsigned char> b = Hex(typeIdAndBody);
  const uint32_t n = static_cast<uint32_t>(b.size());
  // The length is big-endian and does not count its own four bytes: a body of 260 bytes gives 00
  // 00 01 04. An empty body yields the length word alone.
  const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  std::string out = ToHex(len, 4);
  if (n) out += " " + ToHex(b);
  return out;
}

// The registry the envelope's content decoding needs.
class SftpRegistryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so each one registers into its own fresh
  // registry.
  void SetUp() override {
    RegisterGenericQuanta(m_registry);
    RegisterSftpQuanta(m_registry);
  }
  QuantumRegistry m_registry;
};

// Object identifiers: arcs, dotted text and the DER encoding (tag 6).
#pragma once

#include <cstdint>

#include "base/BerLength.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

class Oid {
 public:
  // Arcs after the first two are below this bound, on reading and writing.
  static constexpr uint64_t kMaxArcBound = uint64_t(1) << 62;

  datavect<uint64_t> m_arcs;  // empty = the empty OID

  // Dotted decimal text ("1.2.840.113554.1.2.2"; a final "." is accepted).
  // Throws StrInvalidDataFormat.
  void FromStr(SeqPtr<WCHAR> text);

  // -1, 0 or 1; a prefix sorts first.
  int Compare(const Oid& other) const;

  // Replaces m_arcs with the identifier read from ctx; a failure part way leaves the arcs decoded
  // until then.
  template <class Dcx>
  void DecodeT(Dcx& ctx, const CallStack* cs);
  template <class Ecx>
  void EncodeT(Ecx& ctx) const;

 private:
  template <class Ecx>
  [[noreturn]] static void ThrowEncodeErr(Ecx& ctx, SeqPtr<WCHAR> location) {
    CallStack here(location, nullptr);
    throw EncodeErr(ctx, &here);
  }
};

template <class Dcx>
void Oid::DecodeT(Dcx& ctx, const CallStack* cs) {
  m_arcs.clear();
  unsigned char tag = 0;
  {
    CallStack at(u"Oid::DecodeT at tag byte", cs);
    DecodeByteT(ctx, tag, &at);
  }
  if (tag != 6) ThrowDecodeErr(ctx, u"Oid::DecodeT - first byte must be 6 (OBJECT_IDENTIFIER)", cs);
  uint64_t length = 0;
  {
    CallStack at(u"Oid::DecodeT at bytesToGo", cs);
    BerDecodeLengthDefiniteT(ctx, length, &at);
  }
  // An identifier has at least one content byte.
  if (length == 0) ThrowDecodeErr(ctx, u"Oid::DecodeT - content length is zero", cs);
  unsigned char first = 0;
  {
    CallStack at(u"Oid::DecodeT at first value byte", cs);
    DecodeByteT(ctx, first, &at);
  }
  // One byte carries the first two arcs as 40 * first + second: 42 (0x2A) splits into 1 and 2, and
  // 255 into 6 and 15.
  m_arcs.push_back(first / 40);
  m_arcs.push_back(first % 40);
  uint64_t left = length - 1;
  for (uint64_t index = 0; left; ++index) {
    CallStackWithNr at(u"Oid::DecodeT decoding inner value", cs, index);
    uint64_t value = 0;
    for (;;) {
      if (!left) ThrowDecodeErr(ctx, u"Oid::DecodeT - inner value length exceeds whole OID size", &at);
      // Tested before the shift: 2^55 - 1 is the largest value that may take seven more bits,
      // which gives at most 2^62 - 1 and so stays below kMaxArcBound.
      if (value > 0x7FFFFFFFFFFFFFull) ThrowDecodeErr(ctx, u"Oid::DecodeValueT about to overflow", &at);
      unsigned char b = 0;
      CallStackWithNr byteAt(u"Oid::DecodeValueT", &at, index);
      DecodeByteT(ctx, b, &byteAt);
      --left;
      // High groups come first, and a set top bit means more follow: 0x86 0x48 gives 6 * 128 + 72
      // = 840.
      value = (value << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    m_arcs.push_back(value);
  }
}

template <class Ecx>
void Oid::EncodeT(Ecx& ctx) const {
  uint64_t n = m_arcs.s_;
  if (n < 2) ThrowEncodeErr(ctx, u"Oid::EncodeT: the Oid has less than 2 values");
  const uint64_t* a = m_arcs.p_;
  if (a[0] >= 7) ThrowEncodeErr(ctx, u"Oid::EncodeT: first value is out of range");
  if (a[1] >= 40) ThrowEncodeErr(ctx, u"Oid::EncodeT: second value is out of range");
  // The two checks above keep this sum small, so a huge arc cannot wrap it. The pair must fit one
  // byte: 6.15 gives 255 and passes, 6.16 gives 256 and is refused.
  if (a[0] * 40 + a[1] >= 256)
    ThrowEncodeErr(ctx, u"Oid::EncodeT: second value is out of range in this combination with the first value");
  // The length is written ahead of the contents, so these are collected first. Nothing reaches ctx
  // until every arc has passed its check.
  datavect<unsigned char> content;
  content.push_back(static_cast<unsigned char>(a[0] * 40 + a[1]));
  for (uint64_t i = 2; i < n; ++i) {
    // The reader takes arcs below 2^62 (nine groups of seven bits); refuse
    // here what it would refuse.
    if (a[i] >= kMaxArcBound) ThrowEncodeErr(ctx, u"Oid::EncodeT: value is out of range (2^62 or more)");
    unsigned char groups[10];
    unsigned k = 0;
    uint64_t v = a[i];
    // Splits off the low groups first and then writes them backwards; k is already decremented in
    // the loop body, so only the last byte, at k = 0, lacks the top bit. 840 becomes 0x86 0x48,
    // and an arc of 0 still yields one byte.
    do {
      groups[k++] = static_cast<unsigned char>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k--) content.push_back(static_cast<unsigned char>(groups[k] | (k ? 0x80 : 0)));
  }
  // One test after the loop is enough, because a failed container keeps its marker and ignores
  // further additions.
  if (content.alloc_fail()) ThrowEncodeErr(ctx, u"Oid::EncodeT while encoding value");
  {
    CallStack at(u"Oid::EncodeT while encoding tag", nullptr);
    EncodeByteT(ctx, static_cast<unsigned char>(6), &at);
  }
  {
    CallStack at(u"Oid::EncodeT while encoding length", nullptr);
    DerEncodeLengthT(ctx, content.s_, &at);
  }
  CallStack at(u"Oid::EncodeT while encoding contents", nullptr);
  EncodeBytesT(ctx, content.p_, content.s_, &at);
}

// The primitives that every message codec is built from: integers,
// booleans, strings and raw bytes, written to an EncodeContext and read
// from a DecodeContext in the system's wire forms (multi-byte integers
// big-endian unless little-endian is asked for; strings as a 32-bit length
// and the bytes, no terminator).
//
// Each returns a CodecResult. A failing primitive adds its message to the
// context and leaves it as it was: nothing written, nothing consumed.
//
// The forms with the suffix T throw instead: EncodeErr or DecodeErr built
// from the context's messages and the texts of the CallStack frames the
// caller declared around the field (null allowed). They serve the record
// formats that are not quanta.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/CodecResult.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

class CallStack;

constexpr uint64_t kNoMaximum = ~uint64_t(0);
// The largest string EncodeString accepts: length and bytes stay below 2^32.
constexpr uint64_t kMaxEncodedString = 0xFFFFFFFBull;
// The maximum of the throwing forms that read stored keypair records.
constexpr uint64_t kStoredRecordMaximum = 0xA00000;

// --- writing -----------------------------------------------------------------
CodecResult EncodeByte(EncodeContext& ctx, unsigned char v);
CodecResult EncodeBoolean(EncodeContext& ctx, bool v);
CodecResult EncodeWord16(EncodeContext& ctx, uint16_t v, bool littleEndian = false);
CodecResult EncodeWord32(EncodeContext& ctx, uint32_t v, bool littleEndian = false);
CodecResult EncodeWord64(EncodeContext& ctx, uint64_t v, bool littleEndian = false);
CodecResult EncodeString(EncodeContext& ctx, const void* p, uint64_t len, bool littleEndian = false);
inline CodecResult EncodeString(EncodeContext& ctx, SeqPtr<char> s, bool littleEndian = false) {
  return EncodeString(ctx, s.data(), s.size(), littleEndian);
}
inline CodecResult EncodeString(EncodeContext& ctx, SeqPtr<unsigned char> s, bool littleEndian = false) {
  return EncodeString(ctx, s.data(), s.size(), littleEndian);
}
CodecResult EncodeWStrAsUtf8(EncodeContext& ctx, SeqPtr<WCHAR> s);
CodecResult EncodeBytes(EncodeContext& ctx, const void* p, uint64_t n);
// Writes n zero bytes.
CodecResult EncodeBytes(EncodeContext& ctx, uint64_t n);

// --- reading -----------------------------------------------------------------
CodecResult DecodeByte(DecodeContext& ctx, unsigned char& out);
CodecResult DecodeBoolean(DecodeContext& ctx, bool& out);
CodecResult DecodeWord16(DecodeContext& ctx, uint16_t& out, bool littleEndian = false);
CodecResult DecodeWord32(DecodeContext& ctx, uint32_t& out, bool littleEndian = false);
CodecResult DecodeWord64(DecodeContext& ctx, uint64_t& out, bool littleEndian = false);
CodecResult DecodeString(DecodeContext& ctx, ncstring& out, uint64_t maximum = kNoMaximum,
                         bool littleEndian = false);
CodecResult DecodeString(DecodeContext& ctx, datavect<unsigned char>& out, uint64_t maximum = kNoMaximum);
// A counted string where it lies in the input, nothing read yet: its bytes
// and length, or false with the messages DecodeString gives for it.
bool PeekString(DecodeContext& ctx, uint64_t maximum, bool littleEndian, const unsigned char** data, uint64_t* len);
// UTF-8 text as UTF-16; bytes that are not UTF-8 become U+FFFD, or with
// ctx.KeepsBadUtf8() the units 0xDC00 + byte.
CodecResult DecodeWStrAsUtf8(DecodeContext& ctx, ncwstring& out, uint64_t maximum = kNoMaximum,
                             bool littleEndian = false);
CodecResult DecodeWStrAsUcs2(DecodeContext& ctx, ncwstring& out);
CodecResult DecodeBytes(DecodeContext& ctx, void* dst, uint64_t n);
CodecResult DecodeRemaining(DecodeContext& ctx, datavect<unsigned char>& out, uint64_t maximum = kNoMaximum);

// --- throwing forms ----------------------------------------------------------
uint64_t EncodeByteT(EncodeContext& ctx, unsigned char v, const CallStack* cs);
uint64_t EncodeBooleanT(EncodeContext& ctx, bool v, const CallStack* cs);
uint64_t EncodeWord16T(EncodeContext& ctx, uint16_t v, const CallStack* cs);
uint64_t EncodeWord32T(EncodeContext& ctx, uint32_t v, const CallStack* cs);
uint64_t EncodeWord64T(EncodeContext& ctx, uint64_t v, const CallStack* cs);
uint64_t EncodeStringT(EncodeContext& ctx, SeqPtr<char> s, const CallStack* cs);
inline uint64_t EncodeStringT(EncodeContext& ctx, SeqPtr<unsigned char> s, const CallStack* cs) {
  return EncodeStringT(ctx, SeqPtr<char>(reinterpret_cast<const char*>(s.data()), s.size()), cs);
}
uint64_t EncodeWStrAsUtf8T(EncodeContext& ctx, SeqPtr<WCHAR> s, const CallStack* cs);
// A 32-bit length of twice the code units, then the code units as they lie
// in memory (low byte first).
uint64_t EncodeWStrAsUcs2T(EncodeContext& ctx, SeqPtr<WCHAR> s, const CallStack* cs);
uint64_t EncodeBytesT(EncodeContext& ctx, const void* p, uint64_t n, const CallStack* cs);
uint64_t EncodeBytesT(EncodeContext& ctx, SeqPtr<unsigned char> s, const CallStack* cs);

uint64_t DecodeByteT(DecodeContext& ctx, unsigned char& out, const CallStack* cs);
uint64_t DecodeBooleanT(DecodeContext& ctx, bool& out, const CallStack* cs);
uint64_t DecodeWord16T(DecodeContext& ctx, uint16_t& out, const CallStack* cs);
uint64_t DecodeWord32T(DecodeContext& ctx, uint32_t& out, const CallStack* cs);
uint64_t DecodeWord64T(DecodeContext& ctx, uint64_t& out, const CallStack* cs);
uint64_t DecodeStringT(DecodeContext& ctx, ncstring& out, const CallStack* cs);
uint64_t DecodeStringT(DecodeContext& ctx, datavect<unsigned char>& out, const CallStack* cs,
                       uint64_t maximum = kNoMaximum);
uint64_t DecodeWStrAsUtf8T(DecodeContext& ctx, ncwstring& out, const CallStack* cs,
                           uint64_t maximum = kNoMaximum);
uint64_t DecodeWStrAsUcs2T(DecodeContext& ctx, ncwstring& out, const CallStack* cs);
uint64_t DecodeBytesT(DecodeContext& ctx, void* dst, uint64_t n, const CallStack* cs);
uint64_t DecodeRemainingT(DecodeContext& ctx, datavect<unsigned char>& out, const CallStack* cs,
                          uint64_t maximum = kNoMaximum);

// --- message texts -------------------------------------------------------------
// A piece of a codec message: a wide text, an ASCII name (class and member
// names are ASCII) or an unsigned number written in decimal.
struct CodecMsgPiece {
  enum Kind : unsigned char { Wide, Ascii, Number };
  Kind kind;
  const void* p;
  uint64_t n;

  template <size_t N>
  CodecMsgPiece(const WCHAR (&lit)[N]) : kind(Wide), p(lit), n(N - 1) {}
  CodecMsgPiece(SeqPtr<WCHAR> s) : kind(Wide), p(s.data()), n(s.size()) {}
  CodecMsgPiece(SeqPtr<char> s) : kind(Ascii), p(s.data()), n(s.size()) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  CodecMsgPiece(I v) : kind(Number), p(nullptr), n(static_cast<uint64_t>(v)) {}
};

// Builds one message from the pieces and adds it to the collector. Failure
// paths only: the text is assembled when it is needed.
void AddCodecMsg(OpCx& cx, std::initializer_list<CodecMsgPiece> pieces);

/*
 * Writes and reads the basic wire values: bytes, booleans, words in either byte order, strings
 * with a 32-bit length in front, text as UTF-8 or UCS-2, and raw bytes. A writer asks the context
 * for room, fills it and commits; a reader gets a pointer, checks and copies, and commits last, so
 * a call that fails has neither written nor consumed anything. The plain functions leave their
 * messages in the context and return a CodecResult with the byte count. The forms ending in T run
 * the plain ones and turn a failure into an exception built from that context.
 */
#include "framework/CodecPrimitives.h"

#include <cstring>

#include "base/CallStack.h"
#include "base/ErrorText.h"
#include "base/TextConv.h"
#include "base/WException.h"
#include "framework/Quantum.h"
#include "platform/LastError.h"

namespace {

// Storing byte by byte makes the result independent of the machine's byte order and needs no
// alignment of p. 0x1234 becomes 34 12 with le set and 12 34 without.
inline void Put16(unsigned char* p, uint16_t v, bool le) {
  if (le) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
  } else {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
  }
}

inline void Put32(unsigned char* p, uint32_t v, bool le) {
  if (le) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
  } else {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
  }
}

// Both the order of the halves and the order inside each half follow le: 0x0102030405060708 is
// written as 01 02 03 04, then 05 06 07 08 when le is false.
inline void Put64(unsigned char* p, uint64_t v, bool le) {
  if (le) {
    Put32(p, static_cast<uint32_t>(v), true);
    Put32(p + 4, static_cast<uint32_t>(v >> 32), true);
  } else {
    Put32(p, static_cast<uint32_t>(v >> 32), false);
    Put32(p + 4, static_cast<uint32_t>(v), false);
  }
}

inline uint16_t Get16(const unsigned char* p, bool le) {
  return le ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened to uint32_t before the shift; as a plain int, a byte of 0x80 or more
// shifted by 24 would run into the sign bit.
inline uint32_t Get32(const unsigned char* p, bool le) {
  if (le)
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The high half is widened to 64 bits before it is shifted by 32, a shift a 32-bit value could not
// take.
inline uint64_t Get64(const unsigned char* p, bool le) {
  return le ? (uint64_t(Get32(p + 4, true)) << 32) | Get32(p, true)
            : (uint64_t(Get32(p, false)) << 32) | Get32(p + 4, false);
}

// Writes one fixed-size word: Put lays out the N bytes in the byte order
// asked for; err names the caller when there is no room.
template <uint64_t N, typename T, void (*Put)(unsigned char*, T, bool)>
CodecResult EncodeFixed(EncodeContext& ctx, T v, bool le, SeqPtr<WCHAR> err) {
  // The room does not count as output until CommitPut, so the failure path has nothing to undo.
  unsigned char* p = ctx.NeedPutSpace(N);
  if (!p) {
    ctx.Add(err);
    return CodecResult::Failure();
  }
  Put(p, v, le);
  ctx.CommitPut(N);
  return CodecResult::Success(N);
}

// Reads one fixed-size word of N bytes in the byte order asked for; err
// names the caller when the input ends too soon.
template <uint64_t N, typename T, T (*Get)(const unsigned char*, bool)>
CodecResult DecodeFixed(DecodeContext& ctx, T& out, bool le, SeqPtr<WCHAR> err) {
  // On failure out keeps its old value and the read position stays where it was.
  const unsigned char* p = ctx.GetReadPtr(N);
  if (!p) {
    ctx.Add(err);
    return CodecResult::Failure();
  }
  out = Get(p, le);
  ctx.CommitRead(N);
  return CodecResult::Success(N);
}

}  // namespace

// Reads a string's length and finds its bytes in place, consuming nothing.
// On success *data points at the bytes and *len holds L; the caller
// consumes L + 4. On failure the messages are in ctx.
bool PeekString(DecodeContext& ctx, uint64_t maximum, bool le, const unsigned char** data, uint64_t* len) {
  // For the big-endian input 00 00 00 03 61 62 63 this reads n = 3, asks for 7 bytes in all and
  // returns a pointer to the 61 with a length of 3.
  const unsigned char* p = ctx.GetReadPtr(4);
  if (!p) {
    ctx.Add(u"DecodeWord32(): premature end of input data");
    ctx.Add(u"DecodeString(): failed at DecodeWord32()");
    return false;
  }
  // Held in 64 bits so that 4 + n cannot wrap, even for a length of 0xFFFFFFFF.
  const uint64_t n = Get32(p, le);
  if (n > maximum) {
    ctx.Add(u"DecodeString(): decoded string size is too large");
    return false;
  }
  // The bytes must be there before anything is sized for them.
  p = ctx.GetReadPtr(4 + n);
  // The length was only peeked at, so the second request covers it again together with the body.
  // Its pointer replaces the first one, because a context over a block queue may have had to
  // gather the bytes in a new place.
  if (!p) {
    ctx.Add(u"DecodeString(): premature end of input data");
    return false;
  }
  *data = p + 4;
  *len = n;
  return true;
}

// --- message texts -------------------------------------------------------------

void AddCodecMsg(OpCx& cx, std::initializer_list<CodecMsgPiece> pieces) {
  // Once the context has failed an allocation, no further text is built for it.
  if (cx.alloc_fail()) return;
  ncwstring s;
  for (const CodecMsgPiece& piece : pieces) {
    switch (piece.kind) {
      case CodecMsgPiece::Wide:
        s.append(static_cast<const WCHAR*>(piece.p), piece.n);
        break;
      case CodecMsgPiece::Ascii:
        AppendAscii(s, SeqPtr<char>(static_cast<const char*>(piece.p), piece.n));
        break;
      case CodecMsgPiece::Number:
        // For a number, n is the value to print and not a length; p is not used.
        AppendDecimal(s, piece.n);
        break;
    }
  }
  cx.Add(s.AsSeq());
}

// --- writing -----------------------------------------------------------------

CodecResult EncodeByte(EncodeContext& ctx, unsigned char v) {
  unsigned char* p = ctx.NeedPutSpace(1);
  if (!p) {
    ctx.Add(u"EncodeByte(): out of space");
    return CodecResult::Failure();
  }
  p[0] = v;
  ctx.CommitPut(1);
  return CodecResult::Success(1);
}

// Writes exactly 1 or 0, while DecodeBoolean accepts every nonzero byte as true.
CodecResult EncodeBoolean(EncodeContext& ctx, bool v) { return EncodeByte(ctx, v ? 1 : 0); }

CodecResult EncodeWord16(EncodeContext& ctx, uint16_t v, bool le) {
  return EncodeFixed<2, uint16_t, Put16>(ctx, v, le, u"EncodeWord16(): out of space");
}

CodecResult EncodeWord32(EncodeContext& ctx, uint32_t v, bool le) {
  return EncodeFixed<4, uint32_t, Put32>(ctx, v, le, u"EncodeWord32(): out of space");
}

CodecResult EncodeWord64(EncodeContext& ctx, uint64_t v, bool le) {
  return EncodeFixed<8, uint64_t, Put64>(ctx, v, le, u"EncodeWord64(): out of space");
}

namespace {

// Room for a string of len bytes with its length written in front; returns
// where the bytes go, which the caller fills before committing len + 4.
// Length and bytes are reserved together, so that a string is written
// whole or not at all. Null, with the messages in ctx, when it cannot be.
unsigned char* PutStringLength(EncodeContext& ctx, uint64_t len, bool le) {
  // This bound comes before the sum len + 4 and before the cast to 32 bits below, so the length
  // written is the true one.
  if (len > kMaxEncodedString) {
    AddCodecMsg(ctx, {u"EncodeString(): length ", len, u" exceeds WORD32_MAX - 4"});
    return nullptr;
  }
  unsigned char* p = ctx.NeedPutSpace(len + 4);
  if (!p) {
    AddCodecMsg(ctx, {u"EncodeString(): out of space (need ", len + 4, u" bytes)"});
    return nullptr;
  }
  Put32(p, static_cast<uint32_t>(len), le);
  return p + 4;
}

}  // namespace

// The result counts the prefix too: a string of 3 bytes gives 7, and an empty one gives 4.
CodecResult EncodeString(EncodeContext& ctx, const void* data, uint64_t len, bool le) {
  unsigned char* p = PutStringLength(ctx, len, le);
  if (!p) return CodecResult::Failure();
  // An empty string may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (len) std::memcpy(p, data, len);
  ctx.CommitPut(len + 4);
  return CodecResult::Success(len + 4);
}

namespace {

// Combines the characters with OR, so a bit at or above 0x80 in one of them survives to the single
// test at the end: 0x41 | 0xE9 is 0xE9, not ASCII. Empty text counts as ASCII.
bool IsAscii(SeqPtr<WCHAR> s) {
  WCHAR any = 0;
  for (uint64_t i = 0; i < s.size(); ++i) any |= s[i];
  return any < 0x80;
}

bool IsAscii(const unsigned char* p, uint64_t n) {
  unsigned char any = 0;
  for (uint64_t i = 0; i < n; ++i) any |= p[i];
  return any < 0x80;
}

}  // namespace

// Tries the ASCII path first and falls back to a real conversion. The prefix counts UTF-8 bytes,
// not characters: a lone U+00E9 is written with length 2. The prefix here is big-endian.
CodecResult EncodeWStrAsUtf8(EncodeContext& ctx, SeqPtr<WCHAR> s) {
  // ASCII (names, paths) is its own UTF-8: narrowed straight into the
  // output in the same pass that checks it is ASCII. Text that is not
  // leaves the room uncommitted and is converted below.
  const uint64_t len = s.size();
  // Null here means either too long or no room; the ASCII branch below calls PutStringLength to
  // find out which and leave the right message.
  unsigned char* p = len <= kMaxEncodedString ? ctx.NeedPutSpace(len + 4) : nullptr;
  if (p) {
    WCHAR any = 0;
    // Characters are narrowed before it is known whether they all fit. If one does not, the bytes
    // written so far are meaningless, but they were never committed and the converted string is
    // put in their place.
    for (uint64_t i = 0; i < len; ++i) {
      any |= s[i];
      p[4 + i] = static_cast<unsigned char>(s[i]);
    }
    if (any < 0x80) {
      // The length goes in last, once the text has proved to be ASCII and len is therefore its
      // UTF-8 size.
      Put32(p, static_cast<uint32_t>(len), false);
      ctx.CommitPut(len + 4);
      return CodecResult::Success(len + 4);
    }
  } else if (IsAscii(s)) {
    // No room: the same checks and messages as EncodeString.
    if (!PutStringLength(ctx, len, false)) return CodecResult::Failure();
  }
  ncstring utf8;
  if (!Utf16ToUtf8(s, utf8)) {
    ctx.Add(FormatOperationFailed(2, u"WideCharToMultiByte()", GetLastError()).AsSeq());
    ctx.Add(u"EncodeWStrAsUtf8(): conversion of wide string to UTF-8 failed");
    return CodecResult::Failure();
  }
  return EncodeString(ctx, utf8.c_str(), utf8.size());  // utf8 wipes itself when freed
}

// Writes the bytes with no length in front, so the reader has to know n from elsewhere. For n = 0
// the context is not asked for room, so this succeeds even when it is full, and data may be null.
CodecResult EncodeBytes(EncodeContext& ctx, const void* data, uint64_t n) {
  if (!n) return CodecResult::Success(0);
  unsigned char* p = ctx.NeedPutSpace(n);
  if (!p) {
    ctx.Add(u"EncodeBytes(): out of space");
    return CodecResult::Failure();
  }
  std::memcpy(p, data, n);
  ctx.CommitPut(n);
  return CodecResult::Success(n);
}

// The form without a data pointer writes n zero bytes: n = 3 gives 00 00 00.
CodecResult EncodeBytes(EncodeContext& ctx, uint64_t n) {
  if (!n) return CodecResult::Success(0);
  unsigned char* p = ctx.NeedPutSpace(n);
  if (!p) {
    ctx.Add(u"EncodeBytes(): out of space");
    return CodecResult::Failure();
  }
  std::memset(p, 0, n);
  ctx.CommitPut(n);
  return CodecResult::Success(n);
}

// --- reading -----------------------------------------------------------------

CodecResult DecodeByte(DecodeContext& ctx, unsigned char& out) {
  const unsigned char* p = ctx.GetReadPtr(1);
  if (!p) {
    ctx.Add(u"DecodeByte(): premature end of input data");
    return CodecResult::Failure();
  }
  out = p[0];
  ctx.CommitRead(1);
  return CodecResult::Success(1);
}

CodecResult DecodeBoolean(DecodeContext& ctx, bool& out) {
  unsigned char b;
  if (!DecodeByte(ctx, b).ok) {
    // DecodeByte has already added its own message, so the context lists the inner cause first and
    // the caller after it.
    ctx.Add(u"DecodeBoolean(): failed at DecodeByte()");
    return CodecResult::Failure();
  }
  out = b != 0;
  return CodecResult::Success(1);
}

CodecResult DecodeWord16(DecodeContext& ctx, uint16_t& out, bool le) {
  return DecodeFixed<2, uint16_t, Get16>(ctx, out, le, u"DecodeWord16(): premature end of input data");
}

CodecResult DecodeWord32(DecodeContext& ctx, uint32_t& out, bool le) {
  return DecodeFixed<4, uint32_t, Get32>(ctx, out, le, u"DecodeWord32(): premature end of input data");
}

CodecResult DecodeWord64(DecodeContext& ctx, uint64_t& out, bool le) {
  return DecodeFixed<8, uint64_t, Get64>(ctx, out, le, u"DecodeWord64(): premature end of input data");
}

// The bytes are copied into out before they are consumed, so an allocation failure leaves the
// string unread. maximum limits the bytes of the string without its 4-byte prefix.
CodecResult DecodeString(DecodeContext& ctx, ncstring& out, uint64_t maximum, bool le) {
  const unsigned char* data;
  uint64_t len;
  if (!PeekString(ctx, maximum, le, &data, &len)) return CodecResult::Failure();
  out.assign(reinterpret_cast<const char*>(data), len);
  if (out.alloc_fail()) {
    ctx.Add(u"DecodeString(): string allocation failed");
    return CodecResult::Failure();
  }
  ctx.CommitRead(len + 4);
  return CodecResult::Success(len + 4);
}

CodecResult DecodeString(DecodeContext& ctx, datavect<unsigned char>& out, uint64_t maximum) {
  const unsigned char* data;
  uint64_t len;
  if (!PeekString(ctx, maximum, false, &data, &len)) return CodecResult::Failure();
  // This container's assign reports failure by returning true, unlike the string above, which is
  // asked with alloc_fail.
  if (out.assign(data, len)) {
    ctx.Add(u"DecodeString(): string allocation failed");
    return CodecResult::Failure();
  }
  ctx.CommitRead(len + 4);
  return CodecResult::Success(len + 4);
}

// maximum limits the UTF-8 bytes, not the resulting characters. Malformed input is handled by the
// context's choice: KeepsBadUtf8 selects the escaping converter, otherwise the plain one is used
// and its failure ends the call.
CodecResult DecodeWStrAsUtf8(DecodeContext& ctx, ncwstring& out, uint64_t maximum, bool le) {
  const unsigned char* data;
  uint64_t len;
  if (!PeekString(ctx, maximum, le, &data, &len)) {
    ctx.Add(u"DecodeWStrAsUtf8(): error decoding UTF-8 string");
    return CodecResult::Failure();
  }
  // Converted straight from the input: no narrow copy to wipe afterwards.
  if (IsAscii(data, len)) {
    // In ASCII each byte becomes one UTF-16 unit, so len is also the character count.
    out.resize(len);
    if (out.alloc_fail()) {
      ctx.Add(u"DecodeString(): string allocation failed");
      ctx.Add(u"DecodeWStrAsUtf8(): error decoding UTF-8 string");
      return CodecResult::Failure();
    }
    WCHAR* w = out.buffer();
    for (uint64_t i = 0; i < len; ++i) w[i] = data[i];
  } else if (!(ctx.KeepsBadUtf8() ? Utf8ToUtf16Escaped : Utf8ToUtf16)(
                 SeqPtr<char>(reinterpret_cast<const char*>(data), len), out)) {
    ctx.Add(FormatOperationFailed(2, u"MultiByteToWideChar()", GetLastError()).AsSeq());
    ctx.Add(u"DecodeWStrAsUtf8(): conversion of UTF-8 input string to wide failed");
    return CodecResult::Failure();
  }
  ctx.CommitRead(len + 4);
  return CodecResult::Success(len + 4);
}

// The prefix is big-endian and counts bytes, while the units behind it are low byte first: a
// length of 6 gives 3 characters. The units are copied without any check of their content, such as
// for unpaired surrogates.
CodecResult DecodeWStrAsUcs2(DecodeContext& ctx, ncwstring& out) {
  const unsigned char* p = ctx.GetReadPtr(4);
  if (!p) {
    ctx.Add(u"DecodeWord32(): premature end of input data");
    ctx.Add(u"DecodeString(): failed at DecodeWord32()");
    return CodecResult::Failure();
  }
  const uint64_t len = Get32(p, false);
  // A length such as 5 would end in the middle of a character, so it is refused before the body is
  // looked at.
  if (len % sizeof(WCHAR)) {
    ctx.Add(u"DecodeString(): input string length is not a multiple of sizeof(Container::value_type)");
    return CodecResult::Failure();
  }
  // There is no maximum here; what bounds the allocation below is that the whole body must already
  // be in the input.
  p = ctx.GetReadPtr(4 + len);
  if (!p) {
    ctx.Add(u"DecodeString(): premature end of input data");
    return CodecResult::Failure();
  }
  const uint64_t units = len / sizeof(WCHAR);
  out.resize(units);
  if (out.alloc_fail()) {
    ctx.Add(u"DecodeString(): string allocation failed");
    return CodecResult::Failure();
  }
  if (units) std::memcpy(out.buffer(), p + 4, len);  // units as they lie, low byte first
  ctx.CommitRead(len + 4);
  return CodecResult::Success(len + 4);
}

// Copies exactly n bytes, so dst needs that much room. For n = 0 neither the context nor dst is
// touched.
CodecResult DecodeBytes(DecodeContext& ctx, void* dst, uint64_t n) {
  if (!n) return CodecResult::Success(0);
  const unsigned char* p = ctx.GetReadPtr(n);
  if (!p) {
    ctx.Add(u"DecodeBytes(): premature end of input data");
    return CodecResult::Failure();
  }
  std::memcpy(dst, p, n);
  if (n) ctx.CommitRead(n);
  return CodecResult::Success(n);
}

// Takes everything up to the end of the context without a length in front, so nothing can be
// decoded from the same context after it.
CodecResult DecodeRemaining(DecodeContext& ctx, datavect<unsigned char>& out, uint64_t maximum) {
  const uint64_t n = ctx.BytesLeft();
  if (n > maximum) {
    ctx.Add(u"DecodeRemaining: remaining data size is too large");
    return CodecResult::Failure();
  }
  // Nothing left is an empty result, whether or not the context holds any
  // storage to point into.
  const unsigned char* p = n ? ctx.GetReadPtr(n) : nullptr;
  // A failed read pointer and a failed copy share one message. With n = 0 the pointer is null on
  // purpose, and assign empties out.
  if ((n && !p) || out.assign(p, n)) {
    ctx.Add(u"DecodeRemaining: memory allocation failed");
    return CodecResult::Failure();
  }
  if (n) ctx.CommitRead(n);
  return CodecResult::Success(n);
}

// --- throwing forms ----------------------------------------------------------

namespace {

// The CodecResult is passed by value, so the plain function has finished and left its messages in
// ctx before the exception is made from them. cs is the caller's call stack.
inline uint64_t OrThrowEnc(EncodeContext& ctx, CodecResult r, const CallStack* cs) {
  if (!r.ok) throw EncodeErr(ctx, cs);
  return r.size;
}

inline uint64_t OrThrowDec(DecodeContext& ctx, CodecResult r, const CallStack* cs) {
  if (!r.ok) throw DecodeErr(ctx, cs);
  return r.size;
}

}  // namespace

uint64_t EncodeByteT(EncodeContext& ctx, unsigned char v, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeByte(ctx, v), cs);
}
uint64_t EncodeBooleanT(EncodeContext& ctx, bool v, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeBoolean(ctx, v), cs);
}
// The throwing word forms take no byte order, so the default of the plain function applies; a
// value in the other order needs the plain function.
uint64_t EncodeWord16T(EncodeContext& ctx, uint16_t v, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeWord16(ctx, v), cs);
}
uint64_t EncodeWord32T(EncodeContext& ctx, uint32_t v, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeWord32(ctx, v), cs);
}
uint64_t EncodeWord64T(EncodeContext& ctx, uint64_t v, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeWord64(ctx, v), cs);
}
uint64_t EncodeStringT(EncodeContext& ctx, SeqPtr<char> s, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeString(ctx, s), cs);
}
uint64_t EncodeWStrAsUtf8T(EncodeContext& ctx, SeqPtr<WCHAR> s, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeWStrAsUtf8(ctx, s), cs);
}
// Writes the UTF-16 units as they lie in memory behind a length in bytes, the layout
// DecodeWStrAsUcs2 reads: 3 characters give a length of 6 and 10 bytes in all.
uint64_t EncodeWStrAsUcs2T(EncodeContext& ctx, SeqPtr<WCHAR> s, const CallStack* cs) {
  const uint64_t units = s.size();
  // The limit is divided instead of the count multiplied, so the comparison itself cannot
  // overflow.
  if (units > kMaxEncodedString / sizeof(WCHAR)) {
    AddCodecMsg(ctx, {u"EncodeString(): length ", units * sizeof(WCHAR), u" exceeds WORD32_MAX - 4"});
    throw EncodeErr(ctx, cs);
  }
  return OrThrowEnc(ctx, EncodeString(ctx, s.data(), units * sizeof(WCHAR)), cs);
}
uint64_t EncodeBytesT(EncodeContext& ctx, const void* p, uint64_t n, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeBytes(ctx, p, n), cs);
}
uint64_t EncodeBytesT(EncodeContext& ctx, SeqPtr<unsigned char> s, const CallStack* cs) {
  return OrThrowEnc(ctx, EncodeBytes(ctx, s.data(), s.size()), cs);
}

uint64_t DecodeByteT(DecodeContext& ctx, unsigned char& out, const CallStack* cs) {
  return OrThrowDec(ctx, DecodeByte(ctx, out), cs);
}
uint64_t DecodeBooleanT(DecodeContext& ctx, bool& out, const CallStack* cs) {
  return OrThrowDec(ctx, DecodeBoolean(ctx, out), cs);
}
uint64_t DecodeWord16T(DecodeContext& ctx, uint16_t& out, const CallStack* cs) {
  return OrThrowDec(ctx, DecodeWord16(ctx, out), cs);
}
uint64_t DecodeWord32T(DecodeContext& ctx, uint32_t& out, const CallStack* cs) {
  return OrThrowDec(ctx, DecodeWord32(ctx, out), cs);
}
uint64_t DecodeWord64T(DecodeContext& ctx, uint64_t& out, const CallStack* cs) {
  return OrThrowDec(ctx, DecodeWord64(ctx, out), cs);
}
// Passes no limit, so the default maximum of DecodeString applies; the datavect form below lets
// the caller choose one.
uint64_t DecodeStringT(DecodeContext& ctx, ncstring& out, const CallStack* cs) {
  return OrThrowDec(ctx, DecodeString(ctx, out), cs);
}
uint64_t DecodeStringT(DecodeContext& ctx, datavect<unsigned char>& out, const CallStack* cs,
                       uint64_t maximum) {
  return OrThrowDec(ctx, DecodeString(ctx, out, maximum), cs);
}
uint64_t DecodeWStrAsUtf8T(DecodeContext& ctx, ncwstring& out, const CallStack* cs, uint64_t maximum) {
  return OrThrowDec(ctx, DecodeWStrAsUtf8(ctx, out, maximum), cs);
}
uint64_t DecodeWStrAsUcs2T(DecodeContext& ctx, ncwstring& out, const CallStack* cs) {
  CodecResult r = DecodeWStrAsUcs2(ctx, out);
  if (!r.ok) {
    // This line comes after the messages of the plain decoder, whose texts name only DecodeString
    // and DecodeWord32, so the exception also tells which kind of string failed.
    ctx.Add(u"DecodeWStrAsUcs2(): error decoding UCS2 string");
    throw DecodeErr(ctx, cs);
  }
  return r.size;
}
uint64_t DecodeBytesT(DecodeContext& ctx, void* dst, uint64_t n, const CallStack* cs) {
  return OrThrowDec(ctx, DecodeBytes(ctx, dst, n), cs);
}
// The maximum is checked before anything is copied; more remaining bytes than that raise DecodeErr
// and stay unread.
uint64_t DecodeRemainingT(DecodeContext& ctx, datavect<unsigned char>& out, const CallStack* cs,
                          uint64_t maximum) {
  return OrThrowDec(ctx, DecodeRemaining(ctx, out, maximum), cs);
}

// The object frame of every serialisable quantum: a 32-bit big-endian body
// size, then the body. One implementation for the classes declared with
// KRO_QUANTUM (QuantumCodec.h) and for the vectors (QtVect.h), with the
// texts of each; both check the nesting depth on the way in and out.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "framework/CodecResult.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

// Counts the bytes put into it without keeping them: the size of an
// encoding without its bytes. The room it hands out is one scratch block,
// reused by every request (wiped when the context ends). A list encoded into
// it counts its items in another counting context (QtVectSEncode), so that a
// list near the 4 GiB limit of a size word needs no 4 GiB of memory.
class CountingEncodeContext : public EncodeContext {
 public:
  CountingEncodeContext() = default;
  ~CountingEncodeContext() override;

  // Scratch room for n bytes; null when it cannot be allocated.
  unsigned char* NeedPutSpace(uint64_t n) override;
  void CommitPut(uint64_t len) override;

  // Bytes counted and not moved out.
  uint64_t Total() const { return m_total; }
  // Moves the count into another counting context and returns it. Bytes
  // that were never kept cannot go anywhere else: for any other target
  // nothing moves and the result is 0.
  uint64_t CopyTo(EncodeContext& target);

 private:
  unsigned char* m_scratch = nullptr;
  uint64_t m_capacity = 0;
  uint64_t m_written = 0;  // high-water mark of the scratch block, wiped at the end
  uint64_t m_pending = 0;  // room last handed out and not yet committed
  uint64_t m_total = 0;
};

namespace QtFrame {

// The two texts in which a vector's frame differs from a class's:
// "Total size N is larger than WORD32_MAX in C::Encode()" and "Error
// encoding total size (N) in C::Encode()" for a class, "Total size N exceeds
// WORD32_MAX in QtVectS::Encode()" and "Error encoding total size N in
// QtVectS::Encode()" for a vector.
enum class Texts : unsigned char { Object, Vector };

// Before a body is built: false with "Nesting deeper than 64 levels in
// C::Encode()" when the output is already that deep, so that nothing is
// written that a decoder would refuse.
bool CheckEncodeDepth(EncodeContext& ctx, SeqPtr<char> cls);
// Size word and body move into ctx; the frame's failure texts.
CodecResult FinishEncode(QueueEncodeContext& body, EncodeContext& ctx, SeqPtr<char> cls, Texts texts);
CodecResult FinishEncode(CountingEncodeContext& body, EncodeContext& ctx, SeqPtr<char> cls, Texts texts);

// Depth check ("Nesting deeper than 64 levels in C::Decode()"; a decode at
// depth 0 starts a fresh object budget), size word and the body in place:
// only the size word is consumed. False with the frame's failure texts.
bool BeginDecode(DecodeContext& ctx, SeqPtr<char> cls, const unsigned char** body, uint64_t* size);

}  // namespace QtFrame

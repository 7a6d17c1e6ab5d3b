// Decode contexts: sources of bytes that hand out a pointer to the next
// bytes without consuming them (GetReadPtr) and are then told how many were
// consumed (CommitRead). Like the encode contexts they collect the codecs'
// failure messages and never throw for short input.
//
//   StaticDecodeContext   a byte view; the view of one object's body
//   BvectDecodeContext    a byte vector from an offset
//   NestedDecodeContext   a window of known length inside another context
//   UndoableDecodeContext look-ahead that can be given back
//
// Nesting depth: every object body (and every vector's items) is read
// through a context one level deeper than the one that holds it (NestIn).
// Decoders refuse to go deeper than kMaxDecodeDepth, so that input cannot
// drive the recursion of self-similar messages (settings trees, quanta of
// any class inside quanta) to the end of the stack.
//
// Object budget: every object that a decoder creates for a nested member,
// a polymorphic content or a list element is taken from one budget shared
// by all contexts of one top-level decode (the nested contexts share their
// holder's budget; a decode that starts at depth 0 starts a fresh count).
// So a few megabytes of zeros, each four of which read as an empty object,
// cannot become millions of objects.
//
// Malformed UTF-8: a text that is not UTF-8 is read with U+FFFD for its bad
// pieces, unless the top-level context keeps them (KeepBadUtf8): then each
// bad byte becomes the unit 0xDC00 + byte, so that a name that was not
// UTF-8 never reads as another name and is still known as such. The nested
// contexts follow their holder.
#pragma once

#include <cstdint>

#include "base/OpCx.h"
#include "base/SeqPtr.h"
#include "base/datavect.h"
#include "framework/CodecLimits.h"

// The objects that one top-level decode may still create.
struct DecodeBudget {
  uint64_t limit = kMaxDecodeObjects;
  uint64_t used = 0;
};

class DecodeContext : public OpCx {
 public:
  DecodeContext() = default;
  DecodeContext(const DecodeContext&) = delete;
  DecodeContext& operator=(const DecodeContext&) = delete;
  virtual ~DecodeContext() = default;

  virtual bool AnyLeft() = 0;
  virtual uint64_t BytesLeft() = 0;
  // Consumes up to n bytes; returns how many.
  virtual uint64_t Skip(uint64_t n) = 0;
  // The next n bytes, or null when fewer are left; nothing is consumed. The
  // pointer stays valid until the next call on the context.
  virtual const unsigned char* GetReadPtr(uint64_t n) = 0;
  virtual void CommitRead(uint64_t n) = 0;

  // Nesting level of the data this context reads (0 for a whole input).
  uint32_t Depth() const { return m_depth; }
  void SetDepth(uint32_t d) { m_depth = d; }

  // This context reads data held by outer: one level deeper, same budget.
  void NestIn(DecodeContext& outer) {
    m_depth = outer.m_depth + 1;
    m_budget = outer.m_budget;
    m_keepBadUtf8 = outer.m_keepBadUtf8;
  }
  // This context reads through outer at its level (windows, look-ahead).
  void ShareWith(DecodeContext& outer) {
    m_depth = outer.m_depth;
    m_budget = outer.m_budget;
    m_keepBadUtf8 = outer.m_keepBadUtf8;
  }

  // Whether texts keep their bytes that are not UTF-8 (see above).
  bool KeepsBadUtf8() const { return m_keepBadUtf8; }
  void KeepBadUtf8(bool keep) { m_keepBadUtf8 = keep; }

  DecodeBudget& Budget() { return *m_budget; }
  // Takes n objects from the budget; false with "Decoding would create more
  // than N objects" in this context's list when that would exceed it.
  bool TakeObjects(uint64_t n = 1);

 private:
  uint32_t m_depth = 0;
  bool m_keepBadUtf8 = false;
  DecodeBudget m_ownBudget;
  DecodeBudget* m_budget = &m_ownBudget;
};

class StaticDecodeContext : public DecodeContext {
 public:
  explicit StaticDecodeContext(SeqPtr<unsigned char> v, uint64_t start = 0);
  StaticDecodeContext(const void* p, uint64_t n, uint64_t start = 0)
      : StaticDecodeContext(SeqPtr<unsigned char>(static_cast<const unsigned char*>(p), n), start) {}

  bool AnyLeft() override { return m_r != m_s; }
  uint64_t BytesLeft() override { return m_s - m_r; }
  uint64_t Skip(uint64_t n) override;
  const unsigned char* GetReadPtr(uint64_t n) override;
  void CommitRead(uint64_t len) override;

  uint64_t Position() const { return m_r; }

 private:
  const unsigned char* m_buf;
  uint64_t m_s;  // size of the buffer
  uint64_t m_r;  // bytes read
};

// Reads a byte vector (not owned; null reads as empty) from an offset.
class BvectDecodeContext : public DecodeContext {
 public:
  explicit BvectDecodeContext(const datavect<unsigned char>* bv, uint64_t start = 0)
      : m_bv(bv), m_r(start) {}

  bool AnyLeft() override { return BytesLeft() != 0; }
  uint64_t BytesLeft() override;
  uint64_t Skip(uint64_t n) override;
  const unsigned char* GetReadPtr(uint64_t n) override;
  void CommitRead(uint64_t len) override;

  uint64_t Position() const { return m_r; }

 private:
  const datavect<unsigned char>* m_bv;
  uint64_t m_r;
};

// A window of W bytes inside another context. When it closes, the inner
// context is left exactly after the window, however much of it was read.
class NestedDecodeContext : public DecodeContext {
 public:
  NestedDecodeContext(DecodeContext& inner, uint64_t window)
      : m_inner(inner), m_remaining(window) {
    ShareWith(inner);
  }
  ~NestedDecodeContext() override;

  bool AnyLeft() override { return BytesLeft() != 0; }
  uint64_t BytesLeft() override;
  uint64_t Skip(uint64_t n) override;
  const unsigned char* GetReadPtr(uint64_t n) override;
  void CommitRead(uint64_t len) override;

 private:
  DecodeContext& m_inner;
  uint64_t m_remaining;
  uint64_t m_consumed = 0;
};

// Reads ahead of another context without consuming from it; UndoRead gives
// bytes back. When it closes, whatever was read and not given back is
// consumed from the inner context. Its own messages are dropped with it.
class UndoableDecodeContext : public DecodeContext {
 public:
  explicit UndoableDecodeContext(DecodeContext& inner) : m_inner(inner) { ShareWith(inner); }
  ~UndoableDecodeContext() override;

  bool AnyLeft() override { return m_inner.BytesLeft() > m_read; }
  uint64_t BytesLeft() override { return m_inner.BytesLeft() - m_read; }
  uint64_t Skip(uint64_t n) override;
  const unsigned char* GetReadPtr(uint64_t n) override;
  void CommitRead(uint64_t len) override { m_read += len; }

  void UndoRead(uint64_t len);
  uint64_t Read() const { return m_read; }

 private:
  DecodeContext& m_inner;
  uint64_t m_read = 0;
};

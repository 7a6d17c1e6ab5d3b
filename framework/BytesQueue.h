// BytesQueue: the bytes of a sequence of QtBytes quanta, presented as one
// stream. Blocks are queued as they are (shared, never copied on entry);
// bytes are copied only when one request spans two blocks, and then once.
//
// Views returned by Get and Peek stay valid until the next Get, Peek, Skip
// or Clear, or until the queue is destroyed: the queue holds the block they
// point into.
//
// BytesQueueDecodeContext reads a queue as a decode context, so a decoder
// consumes exactly the bytes it decoded and leaves the rest queued.
#pragma once

#include <cstdint>
#include <deque>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "framework/DecodeContext.h"
#include "framework/quanta/QtBytes.h"

class BytesQueue {
 public:
  static constexpr uint64_t npos = ~uint64_t(0);

  BytesQueue() = default;
  BytesQueue(const BytesQueue&) = delete;
  BytesQueue& operator=(const BytesQueue&) = delete;

  // Queues the quantum itself; null and empty quanta are ignored.
  void Append(const RefPtr<QtBytes>& bytes);
  // Queues a new QtBytes holding a copy of the bytes; empty views are ignored.
  void AppendCopy(SeqPtr<unsigned char> bytes);

  uint64_t Size() const { return m_size; }
  // Bytes lying contiguously in one block from position pos; 0 at or
  // beyond the end.
  uint64_t GetBoundSize(uint64_t pos) const;

  // Takes up to n bytes off the front as one view; 0 means up to the end of
  // the front block.
  SeqPtr<unsigned char> Get(uint64_t n);
  // Up to n bytes from position pos as one view, consuming nothing; 0 means
  // up to the end of the block holding pos.
  SeqPtr<unsigned char> Peek(uint64_t n, uint64_t pos = 0);
  // The first bytes, up to n, as they lie in the blocks: one view per
  // block, at most max views, consuming nothing; returns how many views.
  // The views stay valid while their bytes are queued.
  uint64_t PeekBlocks(uint64_t n, SeqPtr<unsigned char>* views, uint64_t max) const;
  // Copies the first bytes, up to n, to dst, consuming nothing; returns how
  // many (a packet or a send that spans blocks, gathered in one piece).
  uint64_t CopyFront(uint64_t n, unsigned char* dst) const;
  // Takes up to n bytes as a QtBytes: the queued quantum itself when the
  // bytes are exactly its data, else a slice of it; null when nothing was
  // taken.
  RefPtr<QtBytes> GetQtBytes(uint64_t n);
  // Up to 4,096 bytes from the front as a QtBytes, consuming nothing.
  RefPtr<QtBytes> PeekQtBytes();
  // Consumes up to n bytes; returns how many.
  uint64_t Skip(uint64_t n);
  void Clear();
  // The position of the first byte at or after start that is in the set
  // (notInSet false) or not in it (notInSet true); npos when there is none.
  uint64_t Find(bool notInSet, SeqPtr<unsigned char> set, uint64_t start) const;
  // Drops the front blocks the offset has passed completely.
  void OffsetCleanup();

  uint64_t Offset() const { return m_offset; }
  uint64_t BlockCount() const { return m_queue.size(); }

 private:
  RefPtr<QtBytes> AsQtBytes(SeqPtr<unsigned char> v);

  std::deque<RefPtr<QtBytes>> m_queue;
  // Where GetBoundSize last stopped: the block's index and its first byte
  // counted from the front block's start. A walk over many blocks in
  // steps (a gathered write) goes on from there instead of from the front;
  // taking a block off the front resets it to the front.
  mutable uint64_t m_boundIndex = 0;
  mutable uint64_t m_boundStart = 0;
  uint64_t m_offset = 0;
  uint64_t m_size = 0;
  // The block (or the copy) the last view lies in; while m_cachedPtr is set
  // it points into m_held at the queue's front byte, with m_cachedLen bytes
  // from there, so the next view from the front needs no walk.
  RefPtr<QtBytes> m_held;
  const unsigned char* m_cachedPtr = nullptr;
  uint64_t m_cachedLen = 0;
  void AdvanceCache(uint64_t n);
};

class BytesQueueDecodeContext : public DecodeContext {
 public:
  explicit BytesQueueDecodeContext(BytesQueue* queue) : m_queue(queue) {}

  bool AnyLeft() override { return m_queue && m_queue->Size() != 0; }
  uint64_t BytesLeft() override { return m_queue ? m_queue->Size() : 0; }
  uint64_t Skip(uint64_t n) override { return m_queue ? m_queue->Skip(n) : 0; }
  const unsigned char* GetReadPtr(uint64_t n) override;
  void CommitRead(uint64_t n) override;

 private:
  BytesQueue* m_queue;
};

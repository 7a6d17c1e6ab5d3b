// Encode contexts: sinks of bytes that hand out room at their current end
// (NeedPutSpace) and are then told how much of it was written (CommitPut).
// They collect the failure messages of the codecs in their OpCx part and
// never throw for lack of room: NeedPutSpace answers null instead.
//
//   StaticEncodeContext   a caller's fixed buffer
//   BvectEncodeContext    appends to a growing byte vector
//   QueueEncodeContext    a chain of heap blocks; the scratch buffer in which
//                         every object's body is built before its size is known
//   QtBytesEncodeContext  (QtBytesEncodeContext.h) straight into a new QtBytes
#pragma once

#include <cstdint>

#include "base/OpCx.h"
#include "base/datavect.h"

class EncodeContext : public OpCx {
 public:
  EncodeContext() = default;
  EncodeContext(const EncodeContext&) = delete;
  EncodeContext& operator=(const EncodeContext&) = delete;
  virtual ~EncodeContext() = default;

  // Room for n bytes at the current end, or null when there is none. The
  // room stays valid until the next call on the context.
  virtual unsigned char* NeedPutSpace(uint64_t n) = 0;
  // The first n bytes of the room last handed out were written.
  virtual void CommitPut(uint64_t n) = 0;

  // Nesting level of what is written here (0 for a whole output); every
  // object body is built one level deeper than its holder, and encoders
  // refuse what decoders would refuse (kMaxDecodeDepth).
  uint32_t Depth() const { return m_depth; }
  void SetDepth(uint32_t d) { m_depth = d; }

 private:
  uint32_t m_depth = 0;
};

// A buffer with a capacity and a count of bytes written; subclasses decide
// where the buffer comes from.
class BcsStyleEncodeContext : public EncodeContext {
 public:
  void CommitPut(uint64_t len) override;

  unsigned char* Buffer() const { return m_buf; }
  uint64_t Capacity() const { return m_c; }
  uint64_t Size() const { return m_s; }

 protected:
  BcsStyleEncodeContext(unsigned char* buf, uint64_t c, uint64_t s) : m_buf(buf), m_c(c), m_s(s) {}

  unsigned char* m_buf;
  uint64_t m_c;  // capacity of the buffer
  uint64_t m_s;  // bytes written
};

// Writes into a caller's fixed buffer; also used to fill in a size word in
// front of data that has already been written.
class StaticEncodeContext : public BcsStyleEncodeContext {
 public:
  StaticEncodeContext(void* buf, uint64_t capacity, uint64_t size = 0)
      : BcsStyleEncodeContext(static_cast<unsigned char*>(buf), capacity, size) {}

  unsigned char* NeedPutSpace(uint64_t n) override;
};

// Appends to a byte vector (not owned). Bytes handed out but not committed
// are cut off again when the context is destroyed or another vector is
// attached.
class BvectEncodeContext : public EncodeContext {
 public:
  explicit BvectEncodeContext(datavect<unsigned char>* dv = nullptr);
  ~BvectEncodeContext() override;

  // Targets another vector; optionally first cuts the previous one back to
  // its committed length.
  void Attach(datavect<unsigned char>* dv, bool cutPrevious = true);

  unsigned char* NeedPutSpace(uint64_t n) override;
  void CommitPut(uint64_t len) override;

  datavect<unsigned char>* Vector() const { return m_dv; }
  uint64_t Committed() const { return m_committed; }

 protected:
  void CutBack();

  datavect<unsigned char>* m_dv;
  uint64_t m_committed;  // bytes of the vector that are final
};

// Collects output in a singly linked chain of heap blocks. Blocks are at
// least 4,008 bytes, so the small fields of a body never allocate on their
// own; a large item gets a block of its own size plus 500. A block that
// cannot be allocated makes NeedPutSpace answer null. Each thread keeps a
// few freed standard blocks for the next bodies (wiped when freed).
class QueueEncodeContext : public EncodeContext {
 public:
  QueueEncodeContext() = default;
  ~QueueEncodeContext() override;

  unsigned char* NeedPutSpace(uint64_t n) override;
  void CommitPut(uint64_t len) override;

  // Moves every committed byte into the target: asks it once for room for
  // all of them, copies the blocks in order (freeing each), commits them on
  // the target and returns their number. When the target has no room,
  // nothing moves and the result is 0.
  uint64_t CopyTo(EncodeContext& target);

  // Committed bytes not yet moved out.
  uint64_t Total() const { return m_total; }

  // Capacity of the block a request of n bytes gets when the tail is full.
  static uint64_t BlockCapacityFor(uint64_t n);
  // Frees the standard blocks this thread keeps for reuse.
  static void FreeSpareBlocks();
  // Capacity of the tail block (0 when there is none); for tests.
  uint64_t TailCapacity() const;

 private:
  struct Block {
    Block* next;
    uint64_t cap;   // bytes of data
    uint64_t rd;    // offset of the first unread byte
    uint64_t used;  // bytes written
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
  };
  static void FreeBlock(Block* b);

  Block* m_head = nullptr;
  Block* m_tail = nullptr;
  uint64_t m_pending = 0;  // room last handed out and not yet committed
  uint64_t m_total = 0;    // committed bytes
};

#include "framework/EncodeContext.h"

#include <cstring>

#include "base/Ensure.h"

// --- BcsStyleEncodeContext / StaticEncodeContext ---------------------------

void BcsStyleEncodeContext::CommitPut(uint64_t len) {
  KRO_ENSURE_ABORT(m_c >= m_s, "BcsStyleEncodeContext::CommitPut");
  KRO_ENSURE_ABORT(len <= m_c - m_s, "BcsStyleEncodeContext::CommitPut");
  m_s += len;
}

unsigned char* StaticEncodeContext::NeedPutSpace(uint64_t n) {
  KRO_ENSURE_ABORT(m_c >= m_s, "StaticEncodeContext::NeedPutSpace");
  if (m_c - m_s < n) return nullptr;
  return m_buf + m_s;
}

// --- BvectEncodeContext ------------------------------------------------------

BvectEncodeContext::BvectEncodeContext(datavect<unsigned char>* dv)
    : m_dv(dv), m_committed(dv && !dv->af_ ? dv->s_ : 0) {}

BvectEncodeContext::~BvectEncodeContext() { CutBack(); }

void BvectEncodeContext::CutBack() {
  if (m_dv && !m_dv->af_ && m_dv->s_ > m_committed) m_dv->SetCount(m_committed);
}

void BvectEncodeContext::Attach(datavect<unsigned char>* dv, bool cutPrevious) {
  if (cutPrevious) CutBack();
  m_dv = dv;
  m_committed = dv && !dv->af_ ? dv->s_ : 0;
}

unsigned char* BvectEncodeContext::NeedPutSpace(uint64_t n) {
  if (!m_dv || n > ~uint64_t(0) - m_committed) return nullptr;
  datavect<unsigned char>& v = *m_dv;
  if (v.af_) return nullptr;
  const uint64_t want = m_committed + n;
  if (v.s_ < want) {
    if (v.c_ < want) {
      uint64_t grow = v.c_ <= ~uint64_t(0) / 2 ? 2 * v.c_ : want;
      if (grow < want) grow = want;
      if (v.reserve(grow)) {
        if (!af_) af_ = v.af_;
        v.af_ = 0;  // the vector keeps its old block and content
        return nullptr;
      }
    }
    // The room is written by the caller right away; whatever it does not
    // commit is cut off (and wiped) again, so it is not zero-filled first.
    v.s_ = want;
  }
  return v.p_ + m_committed;
}

void BvectEncodeContext::CommitPut(uint64_t len) {
  if (!len) return;
  KRO_ENSURE_ABORT(m_dv, "BvectEncodeContext::CommitPut");
  KRO_ENSURE_ABORT(m_dv->s_ >= m_committed, "BvectEncodeContext::CommitPut");
  KRO_ENSURE_ABORT(len <= m_dv->s_ - m_committed, "BvectEncodeContext::CommitPut");
  m_committed += len;
}

// --- QueueEncodeContext --------------------------------------------------------

namespace {

constexpr uint64_t kSmallItem = 3500;
constexpr uint64_t kStdBlock = 4008;

// Each thread keeps a few standard blocks for reuse: every object body is
// built in a queue, so without them each Encode of a small message would
// allocate and free a 4 KB block per nesting level.
struct SpareBlocks {
  static constexpr int kMax = 8;
  void* blocks[kMax] = {};
  int count = 0;
  bool closed = false;  // the thread is ending: free blocks at once
  ~SpareBlocks() {
    for (int i = 0; i < count; ++i) NcFree(blocks[i]);
    count = 0;
    closed = true;
  }
};
thread_local SpareBlocks t_spares;

}  // namespace

uint64_t QueueEncodeContext::BlockCapacityFor(uint64_t n) {
  uint64_t c = n < kSmallItem ? 4000 : n + 500;
  return c + 8 - (c % 8);
}

QueueEncodeContext::~QueueEncodeContext() {
  while (m_head) {
    Block* next = m_head->next;
    FreeBlock(m_head);
    m_head = next;
  }
}

void QueueEncodeContext::FreeBlock(Block* b) {
  // Bodies carry texts and secrets: wipe what was written before the block
  // is reused or freed.
  if (b->used) WipeMemory(b->Data(), b->used);
  if (b->cap == kStdBlock && !t_spares.closed && t_spares.count < SpareBlocks::kMax) {
    t_spares.blocks[t_spares.count++] = b;
    return;
  }
  NcFree(b);
}

void QueueEncodeContext::FreeSpareBlocks() {
  while (t_spares.count) NcFree(t_spares.blocks[--t_spares.count]);
}

uint64_t QueueEncodeContext::TailCapacity() const { return m_tail ? m_tail->cap : 0; }

unsigned char* QueueEncodeContext::NeedPutSpace(uint64_t n) {
  if (m_tail && m_tail->cap - m_tail->used >= n) {
    m_pending = n;
    return m_tail->Data() + m_tail->used;
  }
  if (n > ~uint64_t(0) - 512 - sizeof(Block)) return nullptr;
  const uint64_t c = BlockCapacityFor(n);
  void* mem = nullptr;
  if (c == kStdBlock && t_spares.count)
    mem = t_spares.blocks[--t_spares.count];
  else
    mem = NcAlloc(static_cast<size_t>(sizeof(Block) + c));
  if (!mem) return nullptr;
  Block* b = static_cast<Block*>(mem);
  b->next = nullptr;
  b->cap = c;
  b->rd = 0;
  b->used = 0;
  if (m_tail)
    m_tail->next = b;
  else
    m_head = b;
  m_tail = b;
  m_pending = n;
  return b->Data();
}

void QueueEncodeContext::CommitPut(uint64_t len) {
  if (!len) return;
  KRO_ENSURE(m_tail && len <= m_pending, "QueueEncodeContext::CommitPut");
  m_tail->used += len;
  m_total += len;
  m_pending = 0;
}

uint64_t QueueEncodeContext::CopyTo(EncodeContext& target) {
  if (!m_total) return 0;
  unsigned char* out = target.NeedPutSpace(m_total);
  if (!out) return 0;
  uint64_t copied = 0;
  while (m_head) {
    Block* b = m_head;
    const uint64_t n = b->used - b->rd;
    if (n) std::memcpy(out + copied, b->Data() + b->rd, n);
    copied += n;
    if (b == m_tail && m_pending) {
      // Room was handed out in this block and not committed yet: keep it.
      b->rd = b->used;
      break;
    }
    m_head = b->next;
    if (b == m_tail) m_tail = nullptr;
    FreeBlock(b);
  }
  m_total -= copied;
  target.CommitPut(copied);
  return copied;
}

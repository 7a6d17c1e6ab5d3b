/*
 * Turns a run of separate byte blocks into one stream that is read, peeked and searched by
 * position. m_offset counts the bytes already taken from the front block and m_size the bytes
 * still unread, so the block lengths add up to m_offset + m_size. Empty blocks are never queued,
 * and used-up blocks are dropped by OffsetCleanup or Clear. m_held owns the memory behind the last
 * view from Get or Peek, so that view outlives its block's removal from the queue. The decode
 * context peeks first and commits later, and the bytes cached by the peek serve the commit.
 */
#include "framework/BytesQueue.h"

#include <algorithm>
#include <cstring>

#include "base/Ensure.h"

namespace {

uint64_t BlockLen(const RefPtr<QtBytes>& b) { return b->GetData().size(); }

}  // namespace

void BytesQueue::Append(const RefPtr<QtBytes>& bytes) {
  if (!bytes) return;
  const uint64_t n = bytes->GetData().size();
  if (!n) return;
  m_queue.push_back(bytes);
  m_size += n;
}

void BytesQueue::AppendCopy(SeqPtr<unsigned char> bytes) {
  if (bytes.empty()) return;
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(bytes.data(), bytes.size());
  // A failed allocation in assign shows here as a size mismatch; without the check a short block
  // would be queued as if complete.
  if (b->GetData().size() != bytes.size()) throw std::bad_alloc();
  Append(b);
}

// Positions are counted from the front block's start, the origin m_boundStart uses too, so
// consuming within the front block leaves the bookmark valid. With blocks of 5 and 8 bytes,
// m_offset 3 and pos 4, q is 7; the walk stops at the second block with start 5 and returns 5 + 8
// - 7 = 6.
uint64_t BytesQueue::GetBoundSize(uint64_t pos) const {
  if (pos >= m_size) return 0;
  if (m_offset == 0 && pos == 0) {
    KRO_ENSURE_TEXT(m_queue.size(), "m_queue.size()", "BytesQueue::GetBoundSize");
    return BlockLen(m_queue.front());
  }
  const uint64_t q = m_offset + pos;
  uint64_t i = 0, start = 0;
  if (m_boundIndex < m_queue.size() && m_boundStart <= q) {
    i = m_boundIndex;
    start = m_boundStart;
  }
  const uint64_t n = m_queue.size();
  while (i < n && q - start >= BlockLen(m_queue[i])) {
    start += BlockLen(m_queue[i]);
    ++i;
  }
  KRO_ENSURE_TEXT(i < n, "it != m_queue.end()", "BytesQueue::GetBoundSize");
  m_boundIndex = i;
  m_boundStart = start;
  return start + BlockLen(m_queue[i]) - q;
}

SeqPtr<unsigned char> BytesQueue::Get(uint64_t n) {
  if (m_queue.empty()) {
    m_held.Reset();
    m_cachedPtr = nullptr;
    return SeqPtr<unsigned char>();
  }
  if (n == 0) n = GetBoundSize(0);
  const uint64_t k = std::min(n, m_size);
  // The cache alone can serve the request. m_held keeps the bytes alive even when OffsetCleanup
  // drops the block, or several blocks if the cache is a copy made by Peek.
  if (m_held && m_cachedPtr && m_cachedLen >= k) {
    const unsigned char* p = m_cachedPtr;
    m_offset += k;
    m_size -= k;
    AdvanceCache(k);
    OffsetCleanup();
    return SeqPtr<unsigned char>(p, k);
  }
  const RefPtr<QtBytes>& front = m_queue.front();
  if (BlockLen(front) < m_offset + k) {
    // The bytes span blocks: assemble one copy (appended, not zeroed
    // first: a large message would be written twice).
    RefPtr<QtBytes> copy(new QtBytes);
    datavect<unsigned char>& v = copy->GetWritable();
    if (v.reserve(k)) throw std::bad_alloc();
    // With blocks of 5 and 8 bytes, m_offset 3 and k 6, this takes 2 bytes and drops the first
    // block, then takes 4 from the second and leaves m_offset at 4.
    uint64_t missing = k;
    while (missing) {
      KRO_ENSURE_TEXT(m_queue.size(), "m_queue.size()", "BytesQueue::Get");
      const SeqPtr<unsigned char> blk = m_queue.front()->GetData();
      const uint64_t avail = blk.size() - m_offset;
      const uint64_t take = std::min(avail, missing);
      v.append(blk.data() + m_offset, take);
      missing -= take;
      if (!missing && take < avail) {
        m_offset += take;
        break;
      }
      m_offset = 0;
      m_queue.pop_front();
      m_boundIndex = m_boundStart = 0;
    }
    m_held = copy;
    // The copy holds only bytes that are now consumed, so it cannot serve the next request from
    // the front.
    m_cachedPtr = nullptr;
    m_size -= k;
    OffsetCleanup();
    return copy->GetData();
  }
  // m_held must own the block before OffsetCleanup pops it, which happens when this call takes its
  // last byte.
  if (m_held.Get() != front.Get()) m_held = front;
  const SeqPtr<unsigned char> block = front->GetData();
  const SeqPtr<unsigned char> r(block.data() + m_offset, k);
  // The rest of the front block stays cached for the next Peek or Get.
  m_cachedPtr = r.data();
  m_cachedLen = block.size() - m_offset;
  AdvanceCache(k);
  m_offset += k;
  m_size -= k;
  OffsetCleanup();
  return r;
}

uint64_t BytesQueue::PeekBlocks(uint64_t n, SeqPtr<unsigned char>* views, uint64_t max) const {
  uint64_t count = 0;
  uint64_t skip = m_offset;
  for (auto it = m_queue.begin(); it != m_queue.end() && n && count < max; ++it) {
    const SeqPtr<unsigned char> block = (*it)->GetData();
    if (skip >= block.size()) {
      skip -= block.size();
      continue;
    }
    const uint64_t take = std::min(n, block.size() - skip);
    views[count++] = SeqPtr<unsigned char>(block.data() + skip, take);
    skip = 0;
    n -= take;
  }
  return count;
}

uint64_t BytesQueue::CopyFront(uint64_t n, unsigned char* dst) const {
  uint64_t copied = 0;
  uint64_t skip = m_offset;
  for (auto it = m_queue.begin(); it != m_queue.end() && copied < n; ++it) {
    const SeqPtr<unsigned char> block = (*it)->GetData();
    if (skip >= block.size()) {
      skip -= block.size();
      continue;
    }
    const uint64_t take = std::min(n - copied, block.size() - skip);
    std::memcpy(dst + copied, block.data() + skip, take);
    copied += take;
    skip = 0;
  }
  return copied;
}

SeqPtr<unsigned char> BytesQueue::Peek(uint64_t n, uint64_t pos) {
  if (pos >= m_size) {
    m_held.Reset();
    m_cachedPtr = nullptr;
    return SeqPtr<unsigned char>();
  }
  if (n == 0) n = GetBoundSize(pos);
  const uint64_t k = std::min(n, m_size - pos);
  if (pos == 0 && m_held && m_cachedPtr && m_cachedLen >= k) return SeqPtr<unsigned char>(m_cachedPtr, k);
  uint64_t c = m_offset + pos;
  auto it = m_queue.begin();
  while (it != m_queue.end() && c >= BlockLen(*it)) {
    c -= BlockLen(*it);
    ++it;
  }
  KRO_ENSURE_TEXT(it != m_queue.end(), "it != m_queue.end()", "BytesQueue::Peek");
  SeqPtr<unsigned char> r;
  const SeqPtr<unsigned char> block = (*it)->GetData();
  if (block.size() - c >= k) {
    if (m_held.Get() != it->Get()) m_held = *it;
    r = SeqPtr<unsigned char>(block.data() + c, k);
    if (pos == 0) {
      m_cachedPtr = r.data();
      // The whole rest of the block is cached, not just k bytes, so a longer request that still
      // fits the block needs no walk.
      m_cachedLen = block.size() - c;
      return r;
    }
  } else {
    RefPtr<QtBytes> copy(new QtBytes);
    datavect<unsigned char>& v = copy->GetWritable();
    v.resize(k);
    if (v.alloc_fail()) throw std::bad_alloc();
    unsigned char* dst = v.data();
    uint64_t missing = k;
    for (;;) {
      const SeqPtr<unsigned char> blk = (*it)->GetData();
      const uint64_t take = std::min(blk.size() - c, missing);
      std::memcpy(dst, blk.data() + c, take);
      dst += take;
      missing -= take;
      if (!missing) break;
      ++it;
      c = 0;
      KRO_ENSURE_TEXT(it != m_queue.end(), "it != m_queue.end()", "BytesQueue::Peek");
    }
    m_held = copy;
    r = copy->GetData();
  }
  if (pos == 0) {
    // A copy made here is cached as well, so a Get of the same bytes reuses it instead of
    // assembling them again.
    m_cachedPtr = r.data();
    m_cachedLen = r.size();
  } else {
    // m_held now belongs to a later position and no longer keeps the front bytes alive, so the
    // front cache has to go.
    m_cachedPtr = nullptr;
  }
  return r;
}

RefPtr<QtBytes> BytesQueue::AsQtBytes(SeqPtr<unsigned char> v) {
  if (v.empty() || !m_held) return RefPtr<QtBytes>();
  const SeqPtr<unsigned char> whole = m_held->GetData();
  if (whole.data() == v.data() && whole.size() == v.size()) return m_held;
  return RefPtr<QtBytes>(new QtBytes(m_held, v));
}

RefPtr<QtBytes> BytesQueue::GetQtBytes(uint64_t n) { return AsQtBytes(Get(n)); }

RefPtr<QtBytes> BytesQueue::PeekQtBytes() { return AsQtBytes(Peek(4096, 0)); }

uint64_t BytesQueue::Skip(uint64_t n) {
  if (n == 0) return 0;
  if (n >= m_size) {
    const uint64_t old = m_size;
    Clear();
    return old;
  }
  m_offset += n;
  m_size -= n;
  AdvanceCache(n);
  // With no cached rest the block is let go here, so m_held does not keep skipped data in memory.
  if (!m_cachedPtr) m_held.Reset();
  OffsetCleanup();
  return n;
}

void BytesQueue::AdvanceCache(uint64_t n) {
  // A cache used up exactly is dropped, so a set m_cachedPtr has at least one byte behind it.
  if (m_cachedPtr && m_cachedLen > n) {
    m_cachedPtr += n;
    m_cachedLen -= n;
  } else {
    m_cachedPtr = nullptr;
  }
}

void BytesQueue::Clear() {
  m_queue.clear();
  m_boundIndex = m_boundStart = 0;
  m_offset = 0;
  m_size = 0;
  m_held.Reset();
  m_cachedPtr = nullptr;
}

uint64_t BytesQueue::Find(bool notInSet, SeqPtr<unsigned char> set, uint64_t start) const {
  if (start >= m_size || set.empty()) return npos;
  uint64_t q = m_offset + start;
  uint64_t r = start;
  auto it = m_queue.begin();
  while (it != m_queue.end() && q >= BlockLen(*it)) {
    q -= BlockLen(*it);
    ++it;
  }
  for (; it != m_queue.end(); ++it, q = 0) {
    const SeqPtr<unsigned char> blk = (*it)->GetData();
    for (; q < blk.size(); ++q, ++r) {
      const bool member = std::memchr(set.data(), blk[q], set.size()) != nullptr;
      if (member != notInSet) return r;
    }
  }
  return npos;
}

void BytesQueue::OffsetCleanup() {
  // The offset can pass several blocks at once: 13 with blocks of 5, 8 and 4 bytes drops two and
  // ends at 0. Removing the front shifts the block indexes, hence the bookmark reset.
  while (m_offset) {
    KRO_ENSURE_TEXT(m_queue.size(), "m_queue.size()", "BytesQueue::OffsetCleanup");
    const uint64_t len = BlockLen(m_queue.front());
    if (m_offset < len) break;
    m_offset -= len;
    m_queue.pop_front();
    m_boundIndex = m_boundStart = 0;
  }
}

const unsigned char* BytesQueueDecodeContext::GetReadPtr(uint64_t n) {
  // Too few bytes give null and consume nothing; the decoders report that as a premature end.
  if (!m_queue || m_queue->Size() < n) return nullptr;
  const SeqPtr<unsigned char> data = m_queue->Peek(n, 0);
  KRO_ENSURE_TEXT(data.size() >= n, "data.n >= required", "BytesQueueDecodeContext::GetReadPtr");
  return data.data();
}

void BytesQueueDecodeContext::CommitRead(uint64_t len) {
  // Get reads 0 as the rest of the front block, so a commit of nothing must not reach it.
  if (len == 0) return;
  KRO_ENSURE_TEXT(m_queue && len <= m_queue->Size(), "m_queue && len <= m_queue->Size()",
                  "BytesQueueDecodeContext::CommitRead");
  const SeqPtr<unsigned char> data = m_queue->Get(len);
  KRO_ENSURE_TEXT(data.size() == len, "data.n == len", "BytesQueueDecodeContext::CommitRead");
}

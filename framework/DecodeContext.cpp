/*
 * Moves the read cursors of the decode contexts and charges created objects to their shared
 * budget. A decoder gets bytes from GetReadPtr, null if too few are left, then reports their use
 * through CommitRead; Skip stops at the end instead. A nested window advances its inner context
 * with each read, while the look-ahead leaves it in place until destruction. Both hold it by
 * reference, so it must outlive them.
 */
#include "framework/DecodeContext.h"

#include "base/Ensure.h"
#include "framework/CodecPrimitives.h"

bool DecodeContext::TakeObjects(uint64_t n) {
  DecodeBudget& b = *m_budget;
  // Comparing with the room left avoids overflow in used + n; if used were above limit, the
  // subtraction would wrap and the second test refuses. A refusal takes nothing: with limit 10 and
  // used 8, asking for 3 fails, yet 2 still fits.
  if (n <= b.limit - b.used && b.used <= b.limit) {
    b.used += n;
    return true;
  }
  AddCodecMsg(*this, {u"Decoding would create more than ", b.limit, u" objects"});
  return false;
}

// --- StaticDecodeContext -------------------------------------------------------

StaticDecodeContext::StaticDecodeContext(SeqPtr<unsigned char> v, uint64_t start)
    : m_buf(v.data()), m_s(v.size()), m_r(start) {
  KRO_ENSURE(m_s >= m_r, "StaticDecodeContext::StaticDecodeContext");
}

uint64_t StaticDecodeContext::Skip(uint64_t n) {
  KRO_ENSURE_ABORT(m_s >= m_r, "StaticDecodeContext::Skip");
  if (n > m_s - m_r) n = m_s - m_r;
  m_r += n;
  return n;
}

const unsigned char* StaticDecodeContext::GetReadPtr(uint64_t n) {
  KRO_ENSURE_ABORT(m_s >= m_r, "StaticDecodeContext::GetReadPtr");
  if (m_s - m_r < n) return nullptr;
  return m_buf + m_r;
}

void StaticDecodeContext::CommitRead(uint64_t len) {
  KRO_ENSURE_ABORT(m_s >= m_r, "StaticDecodeContext::CommitRead");
  KRO_ENSURE_ABORT(len <= m_s - m_r, "StaticDecodeContext::CommitRead");
  m_r += len;
}

// --- BvectDecodeContext ----------------------------------------------------------

uint64_t BvectDecodeContext::BytesLeft() {
  if (!m_bv) return 0;
  KRO_ENSURE_ABORT(m_bv->s_ >= m_r, "BvectDecodeContext::BytesLeft");
  return m_bv->s_ - m_r;
}

uint64_t BvectDecodeContext::Skip(uint64_t n) {
  if (!m_bv) return 0;
  KRO_ENSURE_ABORT(m_bv->s_ >= m_r, "BvectDecodeContext::Skip");
  if (n > m_bv->s_ - m_r) n = m_bv->s_ - m_r;
  m_r += n;
  return n;
}

const unsigned char* BvectDecodeContext::GetReadPtr(uint64_t n) {
  if (!m_bv) return nullptr;
  KRO_ENSURE_ABORT(m_bv->s_ >= m_r, "BvectDecodeContext::GetReadPtr");
  if (m_bv->s_ - m_r < n) return nullptr;
  return m_bv->p_ + m_r;
}

void BvectDecodeContext::CommitRead(uint64_t len) {
  // A commit of 0 is accepted even without a vector, which the next check would reject.
  if (!len) return;
  KRO_ENSURE_ABORT(m_bv, "BvectDecodeContext::CommitRead");
  KRO_ENSURE_ABORT(m_bv->s_ >= m_r, "BvectDecodeContext::CommitRead");
  KRO_ENSURE_ABORT(len <= m_bv->s_ - m_r, "BvectDecodeContext::CommitRead");
  m_r += len;
}

// --- NestedDecodeContext -----------------------------------------------------------

NestedDecodeContext::~NestedDecodeContext() {
  if (m_remaining) m_inner.Skip(m_remaining);
}

uint64_t NestedDecodeContext::BytesLeft() {
  uint64_t inner = m_inner.BytesLeft();
  // The window may be longer than what the inner context still holds, so the smaller count
  // applies.
  return inner < m_remaining ? inner : m_remaining;
}

uint64_t NestedDecodeContext::Skip(uint64_t n) {
  // Counts what the inner context really skipped, which can be less than asked.
  uint64_t done = m_inner.Skip(n < m_remaining ? n : m_remaining);
  m_remaining -= done;
  m_consumed += done;
  return done;
}

const unsigned char* NestedDecodeContext::GetReadPtr(uint64_t n) {
  if (n > m_remaining) return nullptr;
  return m_inner.GetReadPtr(n);
}

void NestedDecodeContext::CommitRead(uint64_t len) {
  KRO_ENSURE_ABORT(len <= m_remaining, "NestedDecodeContext::CommitRead");
  m_remaining -= len;
  m_consumed += len;
  m_inner.CommitRead(len);
}

// --- UndoableDecodeContext -------------------------------------------------------

UndoableDecodeContext::~UndoableDecodeContext() {
  if (m_read) m_inner.CommitRead(m_read);
}

uint64_t UndoableDecodeContext::Skip(uint64_t n) {
  uint64_t left = BytesLeft();
  if (n > left) n = left;
  m_read += n;
  return n;
}

const unsigned char* UndoableDecodeContext::GetReadPtr(uint64_t n) {
  if (n > ~uint64_t(0) - m_read) return nullptr;
  // The inner cursor has not moved, so the request covers the bytes already read too: with m_read
  // 4 and n 2 it asks for 6 and returns p + 4.
  const unsigned char* p = m_inner.GetReadPtr(m_read + n);
  return p ? p + m_read : nullptr;
}

void UndoableDecodeContext::UndoRead(uint64_t len) {
  KRO_ENSURE(m_read >= len, "UndoableDecodeContext::UndoRead");
  m_read -= len;
}

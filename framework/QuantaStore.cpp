#include "framework/QuantaStore.h"

#include <utility>

QuantaStore::~QuantaStore() {
  Clear();
  delete[] m_ring;
}

void QuantaStore::Grow() {
  uint64_t cap = m_cap ? m_cap * 2 : 4;
  Entry* ring = new Entry[cap];
  for (uint64_t i = 0; i < m_count; ++i) {
    Entry& from = m_ring[(m_head + i) & (m_cap - 1)];
    ring[i].q = std::move(from.q);
    ring[i].seq = from.seq;
    ring[i].bytes = from.bytes;
  }
  delete[] m_ring;
  m_ring = ring;
  m_cap = cap;
  m_head = 0;
}

void QuantaStore::Put(RefPtr<Quantum> q, uint64_t seq) {
  if (!q) return;
  if (!AcceptsQuantum(q)) throw QuantumTypeMismatch();
  if (m_flags & kDropAll) return;
  if ((m_flags & kKeepNewest) && m_count) {
    // The newest quantum replaces the queued ones but keeps the place in
    // the scheduling order that the oldest of them had.
    uint64_t front = m_ring[m_head].seq;
    if (front < seq) seq = front;
    Clear();
  }
  if (m_count == m_cap) Grow();
  Entry& e = m_ring[(m_head + m_count) & (m_cap - 1)];
  e.q = std::move(q);
  e.seq = (m_flags & kNoSchedule) ? kNoSeqNr : seq;
  e.bytes = m_byteRoom ? e.q->Footprint() : 0;
  m_bytes += e.bytes;
  ++m_count;
}

RefPtr<Quantum> QuantaStore::Front() const {
  if (!m_count) return RefPtr<Quantum>();
  return m_ring[m_head].q;
}

RefPtr<Quantum> QuantaStore::Pop() {
  if (!m_count) return RefPtr<Quantum>();
  RefPtr<Quantum> q = std::move(m_ring[m_head].q);
  m_bytes -= m_ring[m_head].bytes;
  m_head = (m_head + 1) & (m_cap - 1);
  --m_count;
  return q;
}

bool QuantaStore::DropFront() {
  if (!m_count) return false;
  RefPtr<Quantum> q = Pop();
  return true;
}

void QuantaStore::ClearAndFree() {
  Clear();
  delete[] m_ring;
  m_ring = nullptr;
  m_cap = 0;
  m_head = 0;
}

void QuantaStore::Clear() {
  // Entries leave the queue before their quanta are released, so a
  // destructor that looks at the store finds it consistent.
  while (m_count) {
    RefPtr<Quantum> q = Pop();
  }
}

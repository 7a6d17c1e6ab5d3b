/*
 * Push appends to the ring and enters the id in the table; PopFront undoes both for the oldest
 * entry, so the two hold the same ids. Both sizes are powers of two, so indexes wrap with a mask.
 * Find returns m_mask + 1 for an absent id.
 */
#include "server/OutstandingRequests.h"

#include "base/Ensure.h"

OutstandingRequests::OutstandingRequests(uint64_t expected) {
  // For expected = 64 this gives a ring of 64, 128 slots and a shift of 25.
  uint64_t cap = 8;
  while (cap < expected) cap *= 2;
  m_ring.resize(cap);
  uint32_t bits = 1;
  while ((uint64_t(1) << bits) < 2 * cap) ++bits;
  m_slots.assign(uint64_t(1) << bits, 0);
  m_mask = m_slots.size() - 1;
  m_shift = 32 - bits;
}

uint64_t OutstandingRequests::Find(uint32_t id) const {
  // Widened before adding, so id 0xFFFFFFFF does not wrap to 0, the free mark.
  const uint64_t key = uint64_t(id) + 1;
  for (uint64_t i = Home(id);; i = (i + 1) & m_mask) {
    if (m_slots[i] == key) return i;
    if (m_slots[i] == 0) return m_mask + 1;
  }
}

bool OutstandingRequests::Contains(uint32_t id) const { return Find(id) <= m_mask; }

void OutstandingRequests::InsertId(uint32_t id) {
  uint64_t i = Home(id);
  while (m_slots[i]) i = (i + 1) & m_mask;
  m_slots[i] = uint64_t(id) + 1;
}

void OutstandingRequests::EraseId(uint32_t id) {
  uint64_t hole = Find(id);
  if (hole > m_mask) return;
  // Entries after the hole that probed past it move back into it, so that
  // every entry stays reachable from its home slot without gaps.
  for (uint64_t j = (hole + 1) & m_mask; m_slots[j]; j = (j + 1) & m_mask) {
    const uint64_t home = Home(static_cast<uint32_t>(m_slots[j] - 1));
    // The entry stays when its home lies cyclically in (hole, j].
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    // With 16 slots, hole 14 and j 1, an entry whose home is 15 stays; one whose home is 14 moves.
    if (stays) continue;
    m_slots[hole] = m_slots[j];
    hole = j;
  }
  m_slots[hole] = 0;
}

void OutstandingRequests::Grow() {
  OutstandingRequests bigger(2 * m_ring.size());
  for (uint64_t k = 0; k < m_count; ++k) {
    const Entry& e = m_ring[(m_head + k) & (m_ring.size() - 1)];
    bigger.Push(e.id, e.weight);
  }
  *this = static_cast<OutstandingRequests&&>(bigger);
}

void OutstandingRequests::Push(uint32_t id, uint64_t weight) {
  KRO_ENSURE_ABORT(!Contains(id), "OutstandingRequests::Push");
  // Must come first: it resets m_head and replaces the table that InsertId fills.
  if (m_count == m_ring.size()) Grow();
  m_ring[(m_head + m_count) & (m_ring.size() - 1)] = Entry{id, weight};
  ++m_count;
  InsertId(id);
}

void OutstandingRequests::PopFront() {
  KRO_ENSURE_ABORT(m_count, "OutstandingRequests::PopFront");
  EraseId(m_ring[m_head].id);
  m_head = (m_head + 1) & (m_ring.size() - 1);
  --m_count;
}

// The requests in flight of one session, oldest first, each with its id and
// weight, and a look-up by id. Requests are answered in the order they were
// sent, so the list is a ring; the ids are in an open-addressing table
// (linear probing, deletion by backward shift). Both grow only when the
// session has more requests in flight than ever before: a request that
// comes and goes allocates nothing.
//
// An id is in flight at most once: the caller holds a request back while
// one with the same id is outstanding.
#pragma once

#include <cstdint>
#include <vector>

class OutstandingRequests {
 public:
  struct Entry {
    uint32_t id;
    uint64_t weight;
  };

  explicit OutstandingRequests(uint64_t expected = 64);

  uint64_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  bool Contains(uint32_t id) const;

  // Adds a request whose id is not in flight.
  void Push(uint32_t id, uint64_t weight);
  const Entry& Front() const { return m_ring[m_head]; }
  // Removes the oldest request (the list must not be empty).
  void PopFront();

 private:
  uint64_t Home(uint32_t id) const { return (uint32_t(id * 2654435761u) >> m_shift) & m_mask; }
  uint64_t Find(uint32_t id) const;  // the slot of id, or m_mask + 1
  void InsertId(uint32_t id);
  void EraseId(uint32_t id);
  void Grow();

  std::vector<Entry> m_ring;
  uint64_t m_head = 0;
  uint64_t m_count = 0;
  // Slots hold id + 1; 0 marks a free slot. The table has at least twice
  // as many slots as the ring, so it is never more than half full.
  std::vector<uint64_t> m_slots;
  uint64_t m_mask = 0;
  uint32_t m_shift = 0;
};

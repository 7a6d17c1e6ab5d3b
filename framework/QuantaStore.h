// QuantaStore: the first-in first-out queue of quanta received by an in-port.
//
// Every entry holds one reference to its quantum and the sequence number the
// putter gave it (a smaller number is an older quantum; all ones is none).
// The queue is a ring buffer that doubles when full and never shrinks while
// the port lives, so a steady flow of quanta allocates nothing.
//
// Flags, fixed at construction:
//   kNeverFull   (0x1) a putter is never held back because this store is full
//   kNoSchedule  (0x2) entries get the sequence number all ones, so queued
//                      quanta never make the owner runnable by themselves
//   kKeepNewest  (0x4) the store keeps only the newest quantum
//   kDropAll     (0x8) every quantum put into the store is dropped
//
// A store can also be given a byte room (SetByteRoom): the footprints of the
// quanta queued after that are summed, and the controller lets a putter
// through while the sum is below the room even when 3 or more quanta are
// queued. Many small quanta then queue up to a bounded amount of memory
// instead of 3 at a time.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/WException.h"
#include "framework/Quantum.h"

class QuantaStore {
 public:
  enum : int32_t { kNeverFull = 0x1, kNoSchedule = 0x2, kKeepNewest = 0x4, kDropAll = 0x8 };
  static constexpr uint64_t kNoSeqNr = ~uint64_t(0);

  class QuantumTypeMismatch : public WException {
   public:
    QuantumTypeMismatch() = default;
    QuantumTypeMismatch(const QuantumTypeMismatch&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return u"QuantaStore: quantum type mismatch"; }
  };

  explicit QuantaStore(int32_t flags) : m_flags(flags) {}
  virtual ~QuantaStore();
  QuantaStore(const QuantaStore&) = delete;
  QuantaStore& operator=(const QuantaStore&) = delete;

  // Whether the quantum may be stored here (non-null and of the port's type).
  virtual bool AcceptsQuantum(const RefPtr<Quantum>& q) const = 0;

  // Stores the quantum under seq, applying the store's flags. A null
  // quantum stores nothing; a quantum of the wrong type throws
  // QuantumTypeMismatch and changes nothing.
  void Put(RefPtr<Quantum> q, uint64_t seq);

  // The number of queued quanta; when not 0 and frontSeq is given, the front
  // entry's sequence number is written there.
  uint64_t Size(uint64_t* frontSeq = nullptr) const {
    if (m_count && frontSeq) *frontSeq = m_ring[m_head].seq;
    return m_count;
  }

  // A new reference to the front quantum, null when empty.
  RefPtr<Quantum> Front() const;
  // The front quantum with the store's reference, null when empty.
  RefPtr<Quantum> Pop();
  // Removes and releases the front entry; false when empty.
  bool DropFront();
  // Releases every queued quantum.
  void Clear();
  // The same, and frees the queue's buffer (a store that queued many quanta
  // once gives the memory back).
  void ClearAndFree();

  int32_t GetStoreFlags() const { return m_flags; }

  // 0 (the default) counts nothing.
  void SetByteRoom(uint64_t bytes) { m_byteRoom = bytes; }
  // Whether the byte room is set and the queued footprints stay below it.
  bool HasByteRoom() const { return m_bytes < m_byteRoom; }
  uint64_t QueuedBytes() const { return m_bytes; }

 private:
  struct Entry {
    RefPtr<Quantum> q;
    uint64_t seq = 0;
    uint64_t bytes = 0;  // what the entry added to m_bytes
  };

  void Grow();

  int32_t m_flags;
  Entry* m_ring = nullptr;  // capacity is a power of two (or 0)
  uint64_t m_cap = 0;
  uint64_t m_head = 0;
  uint64_t m_count = 0;
  uint64_t m_byteRoom = 0;
  uint64_t m_bytes = 0;
};

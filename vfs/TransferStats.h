// Statistics of one open file handle (TransferStats) and of one directory
// listing handle (DirListStats). Providers fill them while a handle is open
// and write the transfer-end and listing-end log records from them when the
// handle closes (KroLog::ForTransferEnd, KroLog::ForListingEnd).
//
// Plain records, touched only by the provider that owns the handle.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

// Adds 1 unless the counter is already at its maximum.
inline void SaturatingIncrement(uint32_t& counter) {
  if (counter != 0xFFFFFFFFu) ++counter;
}

class TransferStats {
 public:
  static constexpr uint64_t kNotSet = ~uint64_t(0);
  static constexpr uint32_t kRangeSlots = 8;

  // A byte range that reads or writes touched; offset all ones stands for
  // data appended at the end of the file, length 0 marks a free slot.
  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // The counters of one direction.
  struct Counters {
    uint32_t count = 0;  // operations, also those that moved nothing; saturates
    uint64_t totalBytes = 0;
    uint64_t maxLength = 0;       // largest single operation
    uint64_t maxLengthCount = 0;  // operations of exactly that length
    Range ranges[kRangeSlots];
  };

  // Starts the clock: the start time is the current system time.
  TransferStats();

  // Records one read or write of `length` bytes at `offset` in the
  // direction's counters; touching or overlapping ranges merge, and when
  // all eight slots are taken the smallest range gives way.
  static void AddRange(Counters& counters, uint64_t offset, uint64_t length);
  // The slot with the greatest length (the lowest slot among equals; slot 0
  // when every slot is free).
  static const Range& LargestRange(const Counters& counters);

  // Operations in both directions plus one each for a created and a resized
  // file, saturated at 0xFFFFFFFF. Zero means nothing worth a record.
  uint32_t GetEventCount() const;
  // Whole milliseconds since the start; 0 when the clock went back.
  uint64_t ElapsedMs() const;

  Counters m_read;
  Counters m_write;
  bool m_createdNewFile = false;
  bool m_resizedFile = false;
  bool m_noBuffering = false;
  bool m_bufIoBridge = false;
  uint64_t m_reReadsRead = 0;
  uint64_t m_reReadsWrite = 0;
  uint32_t m_finErrorCode = 0;                 // 0: the transfer did not end in an error
  const WCHAR* m_finErrorOperation = nullptr;  // a constant text, such as u"WriteFile"
  uint64_t m_startTime;                        // FILETIME
  uint64_t m_startSize = kNotSet;
  uint64_t m_finalSize = kNotSet;
  uint64_t m_intendedSize = kNotSet;
  uint64_t m_maxReadMerged = 0;
  uint64_t m_maxWriteMerged = 0;
  uint32_t m_maxAsyncReads = 0;
  uint32_t m_maxAsyncWrites = 0;
};

class DirListStats {
 public:
  DirListStats();

  // One ReadDir call that returned `entries` entries; both counters stop at
  // 0xFFFFFFFF.
  void AddEntries(uint32_t entries);
  uint64_t ElapsedMs() const;

  uint32_t readDirCount = 0;
  uint32_t entriesCount = 0;
  uint64_t startTime;  // FILETIME
};

// Milliseconds from a FILETIME start to now; 0 when now is not later.
uint64_t FileTimeElapsedMs(uint64_t start);

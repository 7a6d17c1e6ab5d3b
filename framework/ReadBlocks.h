// Read buffers of the handle and socket readers. A read is made into a
// block of the read size; when the data it brought is much smaller than the
// block, the data moves into a block of exactly its size and the read block,
// wiped where the read wrote, is kept for the next read. Freeing and taking
// a block of the read size for every small message (and wiping the part no
// read wrote) costs more than the small read itself.
#pragma once

#include <cstdint>

#include "base/datavect.h"

class SpareReadBlock {
 public:
  SpareReadBlock() = default;
  ~SpareReadBlock();
  SpareReadBlock(const SpareReadBlock&) = delete;
  SpareReadBlock& operator=(const SpareReadBlock&) = delete;

  // A block of at least `size` bytes for the next read: the kept one when
  // it is large enough, else a new one (a smaller kept one is freed).
  // Throws std::bad_alloc when none can be had.
  unsigned char* Take(uint64_t size);

  // `v` holds what a read brought in its read block. When the block is
  // more than ten times the data, the data moves into a block of its size
  // and the read block is kept here; else nothing changes.
  void Compact(datavect<unsigned char>& v);

 private:
  unsigned char* m_block = nullptr;
  uint64_t m_size = 0;
};

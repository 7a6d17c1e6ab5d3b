/*
 * Lets a reader reuse one large block: Take hands out the kept block or a new one, and Compact
 * moves small data out of it and keeps it again.
 */
#include "framework/ReadBlocks.h"

#include <cstring>
#include <new>

#include "base/NoCrtAllocFail.h"

SpareReadBlock::~SpareReadBlock() { NcFree(m_block); }

unsigned char* SpareReadBlock::Take(uint64_t size) {
  unsigned char* block = m_block;
  const uint64_t have = m_size;
  m_block = nullptr;
  m_size = 0;
  if (block && have >= size) return block;
  NcFree(block);  // wiped when it was kept
  block = static_cast<unsigned char*>(NcAlloc(static_cast<size_t>(size)));
  if (!block) throw std::bad_alloc();
  return block;
}

void SpareReadBlock::Compact(datavect<unsigned char>& v) {
  const uint64_t n = v.s_;
  // The division rounds down: 4096 bytes holding 400 give 10 and stay, holding 300 give 13 and
  // move.
  if (n == 0 || v.c_ / n <= 10) return;
  unsigned char* exact = static_cast<unsigned char*>(NcAlloc(static_cast<size_t>(n)));
  // Compacting is optional, so without memory v keeps its read block.
  if (!exact) return;
  std::memcpy(exact, v.p_, static_cast<size_t>(n));
  const uint64_t size = v.c_;
  unsigned char* read = v.detach();
  WipeMemory(read, static_cast<size_t>(n));
  v.Attach(exact, n, n);
  NcFree(m_block);  // a spare is only left when a read failed to use it
  m_block = read;
  m_size = size;
}

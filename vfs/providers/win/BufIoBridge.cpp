/*
 * Serves reads and writes from one memory window per file and keeps written bytes there as a dirty
 * range until a flush puts them on disk. Bridge_ReadFile and Bridge_WriteFile first try on the
 * calling thread with a null file handle, which rules out disk access; if that is not enough, or
 * the record is busy, the request is queued and ProcessWorkItem runs the same function on the
 * worker with the real handle. Functions ending in _FileLocked need the record's lock held by the
 * caller. Positions such as valid and dirtyStart count from windowOffset, and the dirty range lies
 * within the valid bytes. A record lives from Bridge_InitFile to Bridge_FinalizeFile.
 */
#include "vfs/providers/win/BufIoBridge.h"

#include <cstdlib>
#include <cstring>

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/Wait.h"

namespace {

constexpr uint64_t kPage = BufIoBridge::kPage;
// Has two meanings: as onDiskSize, that the size on disk is unknown after a failed or short write;
// as a block's offset, that a write goes to the logical end of the file.
constexpr uint64_t kAll = ~uint64_t(0);

// The mask works only while kPage is a power of two. With 4096-byte pages 5000 goes down to 4096
// and up to 8192; a multiple of the page stays as it is in both.
uint64_t DownPage(uint64_t v) { return v & ~(kPage - 1); }
uint64_t UpPage(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

// A zero code becomes ERROR_FUNCTION_FAILED in the result, because callers take code 0 for
// success.
AsyncResult Fail(DWORD code, const WCHAR* text) {
  SetLastError(code);
  return AsyncResult{code ? code : static_cast<DWORD>(ERROR_FUNCTION_FAILED), text};
}

// The memory is uninitialized and is released with std::free. posix_memalign reports failure by
// its return value, here turned into null.
unsigned char* AlignedAlloc(uint64_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, kPage, size) != 0) return nullptr;
  return static_cast<unsigned char*>(p);
}

}  // namespace

BufIoBridge::BufIoBridge() {
  m_ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BufIoBridge::~BufIoBridge() {
  // The worker uses m_ioEvent through PerformIo and calls this class's ProcessWorkItem, so it has
  // to be gone before the event is closed and this part of the object is destroyed.
  Shutdown();
  if (m_ioEvent) CloseHandle(m_ioEvent);
}

BufIoBridge& BufIoBridge::Instance() {
  static BufIoBridge bridge;
  return bridge;
}

// Joins the names of the set bits with commas in table order, so CacheTrim and SetSize give
// "CacheTrim,SetSize". Output that does not fit is cut but still terminated: with outSize 6,
// Immediate comes out as "Immed". An outSize of 0 writes nothing.
void BufIoBridge::FlagNames(uint32_t flags, char16_t* out, size_t outSize) {
  static const struct {
    uint32_t bit;
    const char16_t* name;
  } kNames[] = {{Immediate, u"Immediate"},     {FlushIncomplete, u"FlushIncomplete"}, {FlushComplete, u"FlushComplete"},
                {CacheTrim, u"CacheTrim"},     {CacheExtend, u"CacheExtend"},         {CacheReset, u"CacheReset"},
                {CacheReRead, u"CacheReRead"}, {SetSize, u"SetSize"},                 {ExtendSize, u"ExtendSize"}};
  size_t n = 0;
  for (const auto& e : kNames) {
    if (!(flags & e.bit)) continue;
    if (n && n + 1 < outSize) out[n++] = u',';
    for (const char16_t* p = e.name; *p && n + 1 < outSize; ++p) out[n++] = *p;
  }
  if (outSize) out[n < outSize ? n : outSize - 1] = 0;
}

// --- memory -------------------------------------------------------------------------------------

bool BufIoBridge::BufReserve_Preserve(FileRecord& rec, uint64_t size, AsyncResult& result) {
  // Growing goes through a second buffer and copies only the valid bytes. The old buffer stays in
  // place until the new one exists, so a failed allocation leaves the record as it was. Pointers
  // into rec.buffer do not survive this call.
  if (size <= rec.allocated) return true;
  const uint64_t want = size < kMinBuffer ? kMinBuffer : UpPage(size);
  unsigned char* p = AlignedAlloc(want);
  if (!p) {
    result = Fail(ERROR_OUTOFMEMORY, u"BufIoBridge::BufReserve_Preserve, line 424: AlignedReAlloc");
    return false;
  }
  if (rec.buffer) {
    std::memcpy(p, rec.buffer, rec.valid);
    std::free(rec.buffer);
  }
  rec.buffer = p;
  rec.allocated = want;
  return true;
}

bool BufIoBridge::BufReserve_Discard(FileRecord& rec, uint64_t size, AsyncResult& result) {
  // Dirty bytes have no other copy, so the caller must flush them before it gives the window up.
  if (rec.dirtyLength) {
    result = Fail(ERROR_INVALID_STATE, u"BufIoBridge::BufReserve_Discard, line 447");
    return false;
  }
  if (size > rec.allocated) {
    const uint64_t want = size < kMinBuffer ? kMinBuffer : UpPage(size);
    unsigned char* p = AlignedAlloc(want);
    if (!p) {
      result = Fail(ERROR_OUTOFMEMORY, u"BufIoBridge::BufReserve_Discard, line 453: AlignedAlloc");
      return false;
    }
    std::free(rec.buffer);
    rec.buffer = p;
    rec.allocated = want;
  }
  // The window is empty until the caller has filled it. If the disk read that follows fails, no
  // stale bytes remain readable under the old windowOffset.
  rec.valid = 0;
  rec.dirtyStart = 0;
  return true;
}

// --- disk transfers ---------------------------------------------------------------------------

bool BufIoBridge::PerformIo(bool write, HANDLE file, void* buffer, uint64_t offset, DWORD length, DWORD& done,
                            AsyncResult& result) {
  // One event serves the transfers of every file, and a flush on a calling thread can meet the
  // worker here. Without the lock one transfer could reset or wait on the event of another.
  std::lock_guard<std::mutex> lock(m_ioLock);
  done = 0;
  if (!ResetEvent(m_ioEvent)) {
    result = Fail(GetLastError(), u"BufIoBridge::PerformIo, line 858: ResetEvent");
    return false;
  }
  OVERLAPPED ov{};
  ov.u.s.Offset = static_cast<DWORD>(offset);
  ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  ov.hEvent = m_ioEvent;
  const BOOL ok = write ? WriteFile(file, buffer, length, &done, &ov) : ReadFile(file, buffer, length, &done, &ov);
  if (ok) return true;
  DWORD e = GetLastError();
  // The wait is needed before returning: ov is on this stack frame and the system writes to it
  // until the transfer ends.
  if (e == ERROR_IO_PENDING) {
    if (GetOverlappedResult(file, &ov, &done, TRUE)) return true;
    e = GetLastError();
    // Reading at or past the end of the file counts as success with zero bytes. Callers compare
    // done with what they need, since a read may also come back short.
    if (!write && e == ERROR_HANDLE_EOF) {
      done = 0;
      return true;
    }
    result = Fail(e, u"BufIoBridge::PerformIo, line 889: GetOverlappedResult");
    return false;
  }
  if (!write && e == ERROR_HANDLE_EOF) {
    done = 0;
    return true;
  }
  result = Fail(e, write ? u"BufIoBridge::PerformIo, line 879: WriteFile" : u"BufIoBridge::PerformIo, line 872: ReadFile");
  return false;
}

// The end of file is a signed value, so size must be below 2^63; Bridge_SetFileSize checks this
// before it calls.
bool BufIoBridge::SetFileEndInformation(HANDLE file, uint64_t size) {
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &info, sizeof info) != FALSE;
}

// Writes the dirty range in whole pages. Take 4096-byte pages and 10000 dirty bytes from position
// 0: without full, 8192 bytes are written and 1808 stay dirty from position 8192; with full, the
// last page is filled up and 12288 bytes are written. Success does not mean the range is empty, so
// callers that need that look at dirtyLength.
bool BufIoBridge::Flush_FileLocked(HANDLE file, FileRecord& rec, bool full, uint32_t& flags, AsyncResult& result) {
  if (!rec.dirtyLength) return true;
  // Writes start their dirty range at a page boundary and flushes advance it by whole pages;
  // windowOffset moves by pages too. Together this keeps the disk offset and the memory address
  // aligned.
  if (rec.dirtyStart % kPage) {
    result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::Flush_FileLocked, line 910");
    return false;
  }
  if (rec.dirtyStart + rec.dirtyLength > rec.valid) {
    result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::Flush_FileLocked, line 912");
    return false;
  }
  uint64_t len = rec.dirtyLength;
  if (len % kPage) {
    if (!full) {
      len = DownPage(len);
      if (len == 0) return true;
    } else {
      const uint64_t end = UpPage(rec.dirtyStart + len);
      if (end > rec.allocated) {
        result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::Flush_FileLocked, line 936");
        return false;
      }
      if (end > rec.valid) {
        if (end - rec.valid > kPage) {
          result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::Flush_FileLocked, line 944");
          return false;
        }
        // The rest of the last page: the file's own bytes where it has
        // them, zeros past its end.
        const uint64_t pageOff = DownPage(rec.valid);
        // Example with 4096-byte pages, a window at 0, valid 5000 and logicalSize 6000: the page
        // starts at 4096, have is 1904 and from is 904, so file bytes 5000 to 5999 are copied in
        // and the rest of the page stays zero.
        const uint64_t fileAt = rec.windowOffset + pageOff;
        const uint64_t have = rec.logicalSize > fileAt ? rec.logicalSize - fileAt : 0;
        std::memset(rec.buffer + rec.valid, 0, end - rec.valid);
        if (have > rec.valid - pageOff && fileAt < rec.onDiskSize) {
          // The page is read into separate memory because its front part in the window may hold
          // dirty bytes that a direct read would overwrite.
          unsigned char* page = AlignedAlloc(kPage);
          if (!page) {
            result = Fail(ERROR_OUTOFMEMORY, u"BufIoBridge::Flush_FileLocked, line 968");
            return false;
          }
          DWORD got = 0;
          if (!PerformIo(false, file, page, fileAt, static_cast<DWORD>(kPage), got, result)) {
            std::free(page);
            return false;
          }
          const uint64_t from = rec.valid - pageOff;
          const uint64_t upto = got < have ? got : (have < kPage ? have : kPage);
          if (upto > from) std::memcpy(rec.buffer + rec.valid, page + from, upto - from);
          std::free(page);
        }
        rec.valid = end;
      }
      len = end - rec.dirtyStart;
    }
  }
  // A transfer length has only 32 bits. What exceeds the largest page multiple below that stays
  // dirty for a later flush.
  if (len > 0xFFFFFFFFu) len = DownPage(0xFFFFFFFFu);
  DWORD written = 0;
  const uint64_t at = rec.windowOffset + rec.dirtyStart;
  if (!PerformIo(true, file, rec.buffer + rec.dirtyStart, at, static_cast<DWORD>(len), written, result)) {
    // Part of the data may have reached the disk, so its size is no longer known. The dirty range
    // stays for another attempt, and kAll makes Bridge_FlushFile set the file size again.
    rec.onDiskSize = kAll;
    return false;
  }
  if (written < len) {
    rec.onDiskSize = kAll;
    result = Fail(ERROR_WRITE_FAULT, u"BufIoBridge::Flush_FileLocked, line 1020");
    return false;
  }
  // Written can exceed dirtyLength, because a full flush also writes the filling of the last page.
  if (written >= rec.dirtyLength) {
    rec.dirtyLength = 0;
    flags |= FlushComplete;
  } else {
    rec.dirtyStart += written;
    rec.dirtyLength -= written;
    flags |= FlushIncomplete;
  }
  // This may go past logicalSize by the filling of the last page; Bridge_FlushFile then cuts the
  // file back.
  if (rec.onDiskSize != kAll && at + written > rec.onDiskSize) rec.onDiskSize = at + written;
  return true;
}

// Drops up to a bytes, in whole pages, from the front of the window and moves the rest down.
// Positions the caller worked out from windowOffset before the call are out of date after it.
bool BufIoBridge::TrimBuffer_FileLocked(HANDLE file, FileRecord& rec, uint64_t a, uint32_t& flags,
                                        AsyncResult& result) {
  if (a > rec.valid) {
    result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::TrimBuffer_FileLocked, line 479");
    return false;
  }
  if (a < kPage) return true;
  a = DownPage(a);
  // The move is made only when at least as much is dropped as is kept, so copying stays in
  // proportion to the space gained. With 10 valid pages, dropping 4 does nothing and dropping 5
  // goes ahead.
  if (a < rec.valid - a) return true;
  // Dirty bytes in the part to be dropped must reach the disk first, or they would be lost.
  if (rec.dirtyLength && rec.dirtyStart < a) {
    if (!file) {
      result = Fail(ERROR_INVALID_PARAMETER, u"BufIoBridge::TrimBuffer_FileLocked, line 497");
      return false;
    }
    if (!Flush_FileLocked(file, rec, true, flags, result)) {
      if (!result.code) result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::TrimBuffer_FileLocked, line 511");
      return false;
    }
    if (rec.dirtyLength && rec.dirtyStart < a) {
      result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::TrimBuffer_FileLocked, line 517");
      return false;
    }
  }
  if (a > rec.valid) a = DownPage(rec.valid);
  std::memmove(rec.buffer, rec.buffer + a, rec.valid - a);
  rec.windowOffset += a;
  rec.valid -= a;
  // The dirty range now starts at a or later, so the subtraction cannot go below zero.
  if (rec.dirtyLength) rec.dirtyStart -= a;
  flags |= CacheTrim;
  return true;
}

void BufIoBridge::SetDirectResult(AsyncBlock& block, FileRecord* rec, const AsyncResult& result, DWORD bytes,
                                  uint32_t flags) {
  // The worker calls with the block's lock held; the calling thread without.
  block.state = AsyncBlock::Completed;
  block.result = result;
  block.bytes = bytes;
  block.bridgeFlags = flags;
  // The number gives the order in which results were made for this file; the counter is protected
  // by the record's lock. Results without a record get 0.
  block.seqNr = rec ? ++rec->resultCounter : 0;
  // Signalled last, since a waiter woken by the event reads the fields set above.
  SignalBlock(block);
}

// --- reads and writes --------------------------------------------------------------------------

int BufIoBridge::TrySatisfyRead_FileLocked(FileRecord& rec, unsigned char* dest, DWORD length, AsyncBlock& block,
                                           HANDLE file, AsyncResult& result) {
  // Returns 1 when the block has been completed, even with an error such as end of file; 2 when
  // the disk is needed but file is null; and 0 when it failed with result set and the block still
  // open.
  uint32_t flags = file ? 0u : static_cast<uint32_t>(Immediate);
  const uint64_t t = block.Offset();
  if (t >= rec.logicalSize) {
    SetDirectResult(block, &rec, AsyncResult{ERROR_HANDLE_EOF, u"BufIoBridge::TrySatisfyRead_FileLocked, line 553"}, 0,
                    flags);
    return 1;
  }
  if (length == 0) {
    SetDirectResult(block, &rec, AsyncResult{}, 0, flags);
    return 1;
  }
  const uint64_t n = length < rec.logicalSize - t ? length : rec.logicalSize - t;
  // Rounds the end up to a page after at least kReadAhead bytes from t. If pages were 4096 and
  // kReadAhead 65536, a read of 100 bytes at 5000 would get wantEnd 73728.
  const uint64_t wantEnd = DownPage(t + (n > kReadAhead ? n : kReadAhead) + kPage - 1);
  const uint64_t winEnd = rec.windowOffset + rec.valid;
  // A read starting exactly at winEnd is not a miss: it adjoins the window and extends it below.
  if (t < rec.windowOffset || t > winEnd) {
    if (!file) return 2;
    if (!Flush_FileLocked(file, rec, true, flags, result)) return 0;
    const uint64_t w = DownPage(t);
    const uint64_t size = wantEnd - w;
    if (!BufReserve_Discard(rec, size, result)) return 0;
    if (size > 0xFFFFFFFFu) {
      result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::TrySatisfyRead_FileLocked, line 660");
      return 0;
    }
    DWORD got = 0;
    if (!PerformIo(false, file, rec.buffer, w, static_cast<DWORD>(size), got, result)) return 0;
    // A short read is normal here, as the read-ahead may run past the end of the file. Only
    // missing bytes of the request itself are an error.
    if (got < t + n - w) {
      result = Fail(ERROR_READ_FAULT, u"BufIoBridge::TrySatisfyRead_FileLocked, line 667");
      return 0;
    }
    // The window is described anew only after the read has succeeded; until then
    // BufReserve_Discard has left it empty.
    rec.windowOffset = w;
    rec.valid = got;
    ++rec.reReadsRead;
    flags |= CacheReset | CacheReRead;
  } else if (winEnd - t < n) {
    if (!file) return 2;
    // Pages before t are dropped first, so that sequential reading does not make the window grow
    // without end. This can change windowOffset and valid, hence the positions below are computed
    // afterwards.
    if (!TrimBuffer_FileLocked(file, rec, t - rec.windowOffset, flags, result)) return 0;
    if (!BufReserve_Preserve(rec, wantEnd - rec.windowOffset, result)) return 0;
    // The read has to begin on a page boundary and so covers again the held bytes of the last
    // partial page. Dirty ones among them are newer than the disk and are set aside. With
    // 4096-byte pages, valid 10000 and dirty bytes from 8192, A is 8192 and 1808 bytes are saved.
    const uint64_t A = DownPage(rec.valid);
    unsigned char saved[kPage];
    uint64_t savedFrom = 0, savedLen = 0;
    if (rec.dirtyLength && rec.dirtyStart + rec.dirtyLength > A) {
      savedFrom = rec.dirtyStart > A ? rec.dirtyStart : A;
      savedLen = rec.dirtyStart + rec.dirtyLength - savedFrom;
      if (savedLen > kPage) {
        result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::TrySatisfyRead_FileLocked, line 608");
        return 0;
      }
      std::memcpy(saved, rec.buffer + savedFrom, savedLen);
    }
    const uint64_t size = wantEnd - rec.windowOffset - A;
    if (size > 0xFFFFFFFFu) {
      result = Fail(ERROR_ASSERTION_FAILURE, u"BufIoBridge::TrySatisfyRead_FileLocked, line 617");
      return 0;
    }
    const uint64_t oldValid = rec.valid;
    DWORD got = 0;
    if (!PerformIo(false, file, rec.buffer + A, rec.windowOffset + A, static_cast<DWORD>(size), got, result)) return 0;
    if (savedLen) std::memcpy(rec.buffer + savedFrom, saved, savedLen);
    uint64_t newValid = A + got;
    if (newValid < oldValid) {
      // Bytes the disk does not have yet stay as the window held them.
      newValid = oldValid;
    }
    if (newValid < t + n - rec.windowOffset) {
      result = Fail(ERROR_READ_FAULT, u"BufIoBridge::TrySatisfyRead_FileLocked, line 627");
      return 0;
    }
    rec.valid = newValid;
    flags |= CacheExtend;
  }
  std::memcpy(dest, rec.buffer + (t - rec.windowOffset), n);
  SetDirectResult(block, &rec, AsyncResult{}, static_cast<DWORD>(n), flags);
  return 1;
}

int BufIoBridge::TrySatisfyWrite_FileLocked(FileRecord& rec, const unsigned char* src, DWORD length,
                                            AsyncBlock& block, HANDLE file, AsyncResult& result,
                                            const plat::FileSegment* segments, DWORD segmentCount) {
  // Return values are those of TrySatisfyRead_FileLocked. A return of 2 comes before anything in
  // the record is changed, so the worker can run the whole write again from the start.
  uint32_t flags = file ? 0u : static_cast<uint32_t>(Immediate);
  if (length == 0) {
    SetDirectResult(block, &rec, AsyncResult{}, 0, flags);
    return 1;
  }
  // Without a file the end of this function neither flushes nor trims, so large writes are left to
  // the worker, which does both.
  if (!file && length > kReadAhead) return 2;
  // The append position is taken under the record's lock, so appends land one behind the other.
  const uint64_t t = block.Offset() == kAll ? rec.logicalSize : block.Offset();
  // Written as a subtraction because t + length could wrap around.
  if (length > kAll - t) {
    result = Fail(ERROR_INVALID_PARAMETER, u"BufIoBridge::TrySatisfyWrite_FileLocked, line 705");
    return 0;
  }
  const uint64_t end = t + length;
  const uint64_t winEnd = rec.windowOffset + rec.valid;
  if (t < rec.windowOffset || t > winEnd) {
    if (rec.dirtyLength) {
      if (!file) return 2;
      if (!Flush_FileLocked(file, rec, true, flags, result)) return 0;
    }
    const uint64_t w = DownPage(t);
    const uint64_t h = t - w;
    // The page's bytes before t may have to come from disk, which only the worker may read.
    if (!file && h) return 2;
    if (!BufReserve_Discard(rec, length + h, result)) return 0;
    flags |= CacheReset;
    // The dirty range must start at the page, so the bytes before t are filled in: from disk where
    // the file has them, otherwise with zeros. With 4096-byte pages, 100 bytes at 5000 give w
    // 4096, h 904 and a dirty range of 1004 bytes.
    if (h) {
      std::memset(rec.buffer, 0, h);
      if (w < rec.logicalSize) {
        DWORD got = 0;
        if (!PerformIo(false, file, rec.buffer, w, static_cast<DWORD>(kPage), got, result)) return 0;
        const uint64_t need = h < rec.logicalSize - w ? h : rec.logicalSize - w;
        if (got < need) {
          result = Fail(ERROR_READ_FAULT, u"BufIoBridge::TrySatisfyWrite_FileLocked, line 792");
          return 0;
        }
        if (got < h) std::memset(rec.buffer + got, 0, h - got);
        ++rec.reReadsWrite;
        flags |= CacheReRead;
      }
    }
    rec.windowOffset = w;
    rec.valid = rec.dirtyLength = length + h;
    rec.dirtyStart = 0;
  } else {
    // There is a single dirty range, so it is widened to span the old range and the new bytes,
    // from a page boundary. Clean bytes in between are written again, which is harmless because
    // the window holds them validly. With 4096-byte pages, 100 bytes at position 20000 and the
    // first 4096 dirty, the range becomes 0 to 20100.
    const uint64_t r = t - rec.windowOffset;
    uint64_t start = DownPage(r);
    uint64_t stop = r + length;
    if (rec.dirtyLength) {
      if (rec.dirtyStart < start) start = rec.dirtyStart;
      if (rec.dirtyStart + rec.dirtyLength > stop) stop = rec.dirtyStart + rec.dirtyLength;
    }
    // A dirty range this long is due for a flush, which needs the file.
    if (!file && stop - start > kReadAhead) return 2;
    if (!BufReserve_Preserve(rec, r + length, result)) return 0;
    if (rec.valid < r + length) {
      rec.valid = r + length;
      flags |= CacheExtend;
    }
    rec.dirtyStart = start;
    rec.dirtyLength = stop - start;
  }
  // Computed only now, because reserving may have replaced the buffer.
  unsigned char* to = rec.buffer + (t - rec.windowOffset);
  if (segments) {
    // A merged write comes as the requests' own buffers: the window is its
    // only copy.
    DWORD left = length;
    for (DWORD i = 0; i < segmentCount && left; ++i) {
      const DWORD n = segments[i].length < left ? segments[i].length : left;
      if (n) std::memcpy(to, segments[i].data, n);
      to += n;
      left -= n;
    }
  } else {
    std::memcpy(to, src, length);
  }
  // Reads see the new size at once; the file on disk gets it with a later flush.
  if (end > rec.logicalSize) {
    rec.logicalSize = end;
    flags |= ExtendSize;
  }
  if (file) {
    // Only whole pages go out here, so a partial last page stays in memory, where the next
    // sequential write can complete it. Then the clean front of the window is dropped, up to the
    // dirty range if there is one.
    if (rec.dirtyLength >= kReadAhead && !Flush_FileLocked(file, rec, false, flags, result)) return 0;
    if (rec.valid >= kReadAhead &&
        !TrimBuffer_FileLocked(file, rec, rec.dirtyLength ? rec.dirtyStart : rec.valid, flags, result))
      return 0;
  }
  SetDirectResult(block, &rec, AsyncResult{}, length, flags);
  return 1;
}

// --- entries -------------------------------------------------------------------------------------

AsyncResult BufIoBridge::Bridge_InitFile(HANDLE file, FileContext& context) {
  // Emptied first, so that a failure below does not leave an old record in the context.
  context = FileContext{};
  FileRecord* rec = new (std::nothrow) FileRecord;
  if (!rec) return Fail(ERROR_OUTOFMEMORY, u"BufIoBridge::Bridge_InitFile, line 107: HeapAlloc");
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    const AsyncResult r = Fail(GetLastError(), u"BufIoBridge::Bridge_InitFile, line 115: GetFileSizeEx");
    delete rec;
    return r;
  }
  rec->onDiskSize = rec->logicalSize = static_cast<uint64_t>(size.QuadPart);
  context.file = file;
  context.record = rec;
  return AsyncResult{};
}

AsyncResult BufIoBridge::Bridge_ReadFile(const FileContext& ctx, void* buffer, DWORD length, AsyncBlock* block) {
  if (!ctx.Valid()) return Fail(ERROR_INVALID_PARAMETER, u"BufIoBridge::Bridge_ReadFile");
  FileRecord& rec = *ctx.record;
  // A read must not overtake writes still in the queue, or it would return the bytes from before
  // them. try_lock keeps the calling thread from waiting while the worker holds the record during
  // disk I/O.
  if (rec.queuedWrites.load() == 0 && rec.lock.try_lock()) {
    AsyncResult r;
    const int res = TrySatisfyRead_FileLocked(rec, static_cast<unsigned char*>(buffer), length, *block, nullptr, r);
    rec.lock.unlock();
    // The block is already complete and its event set, but the answer is the same as for a queued
    // read, so the caller collects both through the block.
    if (res == 1) return AsyncResult{ERROR_IO_PENDING, u"BufIoBridge::Bridge_ReadFile, line 261"};
    if (res == 0) return r;
  }
  // The one worker takes items in queue order, so this read sees the writes queued before it.
  return CreateWorkItem(OpRead, ctx.file, ctx.record, buffer, length, block);
}

AsyncResult BufIoBridge::Bridge_WriteFile(const FileContext& ctx, const void* buffer, DWORD length,
                                          AsyncBlock* block, const plat::FileSegment* segments,
                                          DWORD segmentCount) {
  if (!ctx.Valid()) return Fail(ERROR_INVALID_PARAMETER, u"BufIoBridge::Bridge_WriteFile");
  FileRecord& rec = *ctx.record;
  // The write counts itself before it tries. A nonzero previous count means earlier writes are
  // pending, and it has to queue behind them to keep their order.
  const uint32_t before = rec.queuedWrites.fetch_add(1);
  if (before == 0 && rec.lock.try_lock()) {
    AsyncResult r;
    const int res =
        TrySatisfyWrite_FileLocked(rec, static_cast<const unsigned char*>(buffer), length, *block, nullptr, r,
                                   segments, segmentCount);
    rec.lock.unlock();
    if (res == 1) {
      rec.queuedWrites.fetch_sub(1);
      return AsyncResult{ERROR_IO_PENDING, u"BufIoBridge::Bridge_WriteFile, line 301"};
    }
    if (res == 0) {
      rec.queuedWrites.fetch_sub(1);
      return r;
    }
  }
  const AsyncResult q =
      CreateWorkItem(OpWrite, ctx.file, ctx.record, const_cast<void*>(buffer), length, block, segments, segmentCount);
  // ProcessWorkItem takes a queued write off the count; one that was not queued must be taken off
  // here, or later requests would never again be served on the calling thread.
  if (q.code != ERROR_IO_PENDING) rec.queuedWrites.fetch_sub(1);
  return q;
}

// Failures go into the block and the return value is true throughout, because false would stop the
// worker for the requests of every file.
bool BufIoBridge::ProcessWorkItem(WorkItem& item, AsyncResult& result) {
  AsyncBlock& block = *item.block;
  FileRecord* rec = static_cast<FileRecord*>(item.context);
  if (!rec) {
    SetDirectResult(block, nullptr, AsyncResult{ERROR_INVALID_DATA, u"BufIoBridge::ProcessWorkItem, line 1067"}, 0, 0);
    return true;
  }
  // The worker already holds the block's lock, so the order is block, then record. Calling threads
  // hold the record's lock when they complete a block, and taking the block's lock there would
  // reverse it.
  std::lock_guard<std::mutex> lock(rec->lock);
  AsyncResult r;
  int res;
  if (item.op == OpRead) {
    res = TrySatisfyRead_FileLocked(*rec, static_cast<unsigned char*>(item.buffer), item.length, block, item.file, r);
  } else if (item.op == OpWrite) {
    res = TrySatisfyWrite_FileLocked(*rec, static_cast<const unsigned char*>(item.buffer), item.length, block,
                                     item.file, r, item.segments, item.segmentCount);
    // Counted down while the record is still locked: a thread that then sees zero and gets the
    // lock finds this write's effect in the window.
    rec->queuedWrites.fetch_sub(1);
  } else {
    SetDirectResult(block, rec, AsyncResult{ERROR_INVALID_VARIANT, u"BufIoBridge::ProcessWorkItem, line 1082"}, 0, 0);
    return true;
  }
  if (res != 1) {
    // With a file handle, 2 is not an expected answer, so it is reported as a broken assumption;
    // so is a failure without a code.
    if (res == 2 || !r.code) r = AsyncResult{ERROR_ASSERTION_FAILURE, u"BufIoBridge::ProcessWorkItem, line 1091"};
    SetDirectResult(block, rec, r, 0, 0);
  }
  (void)result;
  return true;
}

// Covers what the window holds at this moment; a write still in the queue enters the window later.
// Bits are added to flags, which is not cleared first.
AsyncResult BufIoBridge::Bridge_FlushFile(const FileContext& ctx, uint32_t& flags) {
  if (!ctx.Valid()) return Fail(ERROR_INVALID_PARAMETER, u"BufIoBridge::Bridge_FlushFile, line 148");
  FileRecord& rec = *ctx.record;
  std::lock_guard<std::mutex> lock(rec.lock);
  AsyncResult r;
  if (!Flush_FileLocked(ctx.file, rec, true, flags, r)) return r;
  // Whole-page writes can leave the file too long: with logicalSize 10000 and 4096-byte pages the
  // disk has 12288 bytes until the end is set back. An unknown size, kAll, is also settled here.
  if (rec.logicalSize != rec.onDiskSize) {
    if (!SetFileEndInformation(ctx.file, rec.logicalSize))
      return Fail(GetLastError(), u"BufIoBridge::Bridge_FlushFile, line 160: SetFileEndInformation");
    rec.onDiskSize = rec.logicalSize;
    flags |= SetSize;
  }
  return AsyncResult{0, u"BufIoBridge::Bridge_FlushFile, line 172"};
}

AsyncResult BufIoBridge::Bridge_SetFileSize(const FileContext& ctx, uint64_t size, uint32_t& flags) {
  if (!ctx.Valid()) return Fail(ERROR_INVALID_PARAMETER, u"BufIoBridge::Bridge_SetFileSize");
  if (size >= (uint64_t(1) << 63)) return Fail(ERROR_INVALID_PARAMETER, u"BufIoBridge::Bridge_SetFileSize, line 313");
  FileRecord& rec = *ctx.record;
  std::lock_guard<std::mutex> lock(rec.lock);
  // The disk comes first, so a failure leaves the window and both sizes unchanged.
  if (!SetFileEndInformation(ctx.file, size))
    return Fail(GetLastError(), u"BufIoBridge::Bridge_SetFileSize, line 321: SetFileEndInformation");
  if (size > rec.logicalSize) flags |= ExtendSize;
  rec.onDiskSize = rec.logicalSize = size;
  if (rec.windowOffset >= size) {
    rec.valid = rec.dirtyLength = rec.dirtyStart = 0;
    flags |= CacheReset;
  } else if (rec.windowOffset + rec.valid > size) {
    // Bytes past the new end must not be read or flushed later, since a flush would lengthen the
    // file again. For a window at 0 with dirty bytes 8192 to 12288, a size of 10000 leaves 1808 of
    // them dirty and a size of 5000 leaves none.
    rec.valid = size - rec.windowOffset;
    if (rec.dirtyLength) {
      if (rec.dirtyStart >= rec.valid) {
        rec.dirtyLength = rec.dirtyStart = 0;
      } else if (rec.dirtyStart + rec.dirtyLength > rec.valid) {
        rec.dirtyLength = rec.valid - rec.dirtyStart;
      }
    }
    flags |= CacheTrim;
  }
  flags |= SetSize;
  return AsyncResult{};
}

// No request for the file may be queued or running, because work items carry the bare record
// pointer. If the flush fails, the record and its dirty bytes are kept, so the call can be
// repeated.
AsyncResult BufIoBridge::Bridge_FinalizeFile(FileContext& ctx, uint32_t& flags) {
  const AsyncResult r = Bridge_FlushFile(ctx, flags);
  if (r.code) return r;
  std::free(ctx.record->buffer);
  delete ctx.record;
  ctx = FileContext{};
  return AsyncResult{};
}

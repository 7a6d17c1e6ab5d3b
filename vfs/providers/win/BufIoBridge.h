// The buffered I/O bridge: per file one window of the file in a page-aligned
// buffer. Reads are served from it with read-ahead, writes collect in it,
// and the disk sees only whole 4096-byte pages at 4096-aligned offsets, so a
// file opened without system buffering (O_DIRECT) takes requests of any
// offset and length. Requests the window satisfies at once complete in the
// calling thread (flag Immediate); the rest run on the facility's worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vfs/providers/win/AsyncFacility.h"

class BufIoBridge : public AsyncFacility {
 public:
  // Result flags, logged as "bridgeFlags".
  enum Flags : uint32_t {
    Immediate = 0x001,
    FlushIncomplete = 0x002,
    FlushComplete = 0x004,
    CacheTrim = 0x008,
    CacheExtend = 0x010,
    CacheReset = 0x020,
    CacheReRead = 0x040,
    SetSize = 0x080,
    ExtendSize = 0x100,
  };
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kReadAhead = 0x80000;
  static constexpr uint64_t kMinBuffer = 0x100000;

  struct FileRecord {
    std::atomic<uint32_t> queuedWrites{0};
    std::mutex lock;
    uint64_t onDiskSize = 0;
    uint64_t logicalSize = 0;
    uint64_t windowOffset = 0;
    unsigned char* buffer = nullptr;
    uint64_t allocated = 0;
    uint64_t valid = 0;
    uint64_t dirtyStart = 0;
    uint64_t dirtyLength = 0;
    uint64_t reReadsRead = 0;
    uint64_t reReadsWrite = 0;
    uint64_t resultCounter = 0;
  };

  // A file's context: its handle and its record.
  struct FileContext {
    HANDLE file = nullptr;
    FileRecord* record = nullptr;
    bool Valid() const { return file != nullptr && file != INVALID_HANDLE_VALUE && record != nullptr; }
  };

  ~BufIoBridge() override;
  static BufIoBridge& Instance();

  // The context of an open file; on failure the context stays empty and the
  // result says why.
  AsyncResult Bridge_InitFile(HANDLE file, FileContext& context);
  // ERROR_IO_PENDING when completed at once or queued; the block's offset
  // names the position (~0 for a write: at the logical end).
  AsyncResult Bridge_ReadFile(const FileContext& context, void* buffer, DWORD length, AsyncBlock* block);
  // With segments the data is their bytes in order (length in all; buffer
  // unused); they stay valid until the block completes.
  AsyncResult Bridge_WriteFile(const FileContext& context, const void* buffer, DWORD length, AsyncBlock* block,
                               const plat::FileSegment* segments = nullptr, DWORD segmentCount = 0);
  // Writes every dirty byte and sets the file's end to its logical size.
  AsyncResult Bridge_FlushFile(const FileContext& context, uint32_t& flags);
  AsyncResult Bridge_SetFileSize(const FileContext& context, uint64_t size, uint32_t& flags);
  // Flushes and releases the context (left in place when the flush fails).
  AsyncResult Bridge_FinalizeFile(FileContext& context, uint32_t& flags);

  // The names of the set flags, comma-separated, for the log.
  static void FlagNames(uint32_t flags, char16_t* out, size_t outSize);

 protected:
  bool ProcessWorkItem(WorkItem& item, AsyncResult& result) override;

 private:
  BufIoBridge();
  // 0 failed, 1 completed, 2 needs the worker (file null: calling thread).
  int TrySatisfyRead_FileLocked(FileRecord& rec, unsigned char* dest, DWORD length, AsyncBlock& block, HANDLE file,
                                AsyncResult& result);
  // The source: src, or the segments' bytes in order when there are some.
  int TrySatisfyWrite_FileLocked(FileRecord& rec, const unsigned char* src, DWORD length, AsyncBlock& block,
                                 HANDLE file, AsyncResult& result, const plat::FileSegment* segments = nullptr,
                                 DWORD segmentCount = 0);
  bool TrimBuffer_FileLocked(HANDLE file, FileRecord& rec, uint64_t a, uint32_t& flags, AsyncResult& result);
  bool Flush_FileLocked(HANDLE file, FileRecord& rec, bool full, uint32_t& flags, AsyncResult& result);
  bool PerformIo(bool write, HANDLE file, void* buffer, uint64_t offset, DWORD length, DWORD& done,
                 AsyncResult& result);
  void SetDirectResult(AsyncBlock& block, FileRecord* rec, const AsyncResult& result, DWORD bytes, uint32_t flags);
  bool BufReserve_Preserve(FileRecord& rec, uint64_t size, AsyncResult& result);
  bool BufReserve_Discard(FileRecord& rec, uint64_t size, AsyncResult& result);
  static bool SetFileEndInformation(HANDLE file, uint64_t size);

  friend class BufIoBridgeAccess;
  std::mutex m_ioLock;  // serialises the disk transfers of every bridged file
  HANDLE m_ioEvent = nullptr;
};

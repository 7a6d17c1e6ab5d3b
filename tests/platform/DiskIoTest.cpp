// Overlapped transfers of asynchronous disk files under each engine: the
// I/O threads and the io_uring (skipped, with the reason, where the kernel
// refuses a ring).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/DiskFile.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Wait.h"
#include "tests/platform/PageCache.h"
#include "tests/platform/PathTestUtil.h"

namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
  return s;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One overlapped transfer with its own event.
struct Op {
  Op() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov.hEvent = event; }
  ~Op() { CloseHandle(event); }
  void At(uint64_t offset) {
    ov.u.s.Offset = static_cast<DWORD>(offset);
    ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  }
  OVERLAPPED ov{};
  HANDLE event;
  std::string buffer;
};

// Runs each test under one engine with the choices it had restored after.
class DiskIo : public ::testing::TestWithParam<plat::DiskIoEngine> {
 protected:
  void SetUp() override {
    m_engine = plat::CurrentDiskIoEngine();
    m_write = plat::InlineWriteMax();
    m_read = plat::InlineReadMax();
    if (GetParam() == plat::DiskIoEngine::Ring && plat::SetDiskIoEngine(GetParam()) != GetParam())
      GTEST_SKIP() << "io_uring is not available here: " << plat::DiskIoRingUnavailableReason();
    plat::SetDiskIoEngine(GetParam());
  }
  void TearDown() override {
    plat::SetDiskIoEngine(m_engine);
    plat::SetInlineWriteMax(m_write);
    plat::SetInlineReadMax(m_read);
  }
  // Every transfer goes to the engine.
  static void NothingAtOnce() {
    plat::SetInlineWriteMax(0);
    plat::SetInlineReadMax(0);
  }
  HANDLE Open(const std::string& path, DWORD access, DWORD disposition) {
    return CreateFileW(plat::Utf8ToUtf16(plat::WindowsPathOf(path)).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, disposition, FILE_FLAG_OVERLAPPED, nullptr);
  }
  TempDir m_tmp;

 private:
  plat::DiskIoEngine m_engine{};
  DWORD m_write = 0;
  DWORD m_read = 0;
};

TEST_P(DiskIo, TransfersOnTheEngineFinishLaterWithTheirResults) {
  NothingAtOnce();
  const std::string path = m_tmp.Posix("f");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string data = Pattern(300000, 1);
  Op w;
  w.At(5);
  ASSERT_FALSE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), nullptr, &w.ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &w.ov, &n, TRUE));
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
  // Offset all ones: at the end, whatever the end is.
  w.ov.u.s.Offset = w.ov.u.s.OffsetHigh = 0xFFFFFFFFu;
  ASSERT_FALSE(WriteFile(h, "END", 3, nullptr, &w.ov));
  ASSERT_EQ(WaitForSingleObject(w.event, 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &w.ov, &n, FALSE));
  EXPECT_EQ(n, 3u);

  struct Case {
    uint64_t offset;
    DWORD length;
    DWORD error;   // 0: success
    DWORD expect;  // bytes
  } cases[] = {
      {5, 300000, 0, 300000},        // the whole write
      {300000, 100, 0, 8},           // stops at the end: 5 + 300000 + 3 bytes
      {300008, 10, ERROR_HANDLE_EOF, 0},
      {1ull << 40, 10, ERROR_HANDLE_EOF, 0},
  };
  for (const Case& c : cases) {
    Op r;
    r.buffer.assign(c.length, '\0');
    r.At(c.offset);
    ASSERT_FALSE(ReadFile(h, r.buffer.data(), c.length, nullptr, &r.ov)) << c.offset;
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    const BOOL ok = GetOverlappedResult(h, &r.ov, &n, TRUE);
    EXPECT_EQ(ok ? 0u : GetLastError(), c.error) << c.offset;
    EXPECT_EQ(n, c.expect) << c.offset;
    if (c.offset == 5) {
      EXPECT_EQ(r.buffer, data);
    }
    if (c.offset == 300000) {
      EXPECT_EQ(r.buffer.substr(0, 8), data.substr(299995) + "END");
    }
  }
  CloseHandle(h);
  EXPECT_EQ(ReadText(path), std::string(5, '\0') + data + "END");

  // A transfer the handle has no access for fails through the engine too.
  HANDLE ro = Open(path, GENERIC_READ, OPEN_EXISTING);
  Op bad;
  EXPECT_FALSE(WriteFile(ro, "x", 1, nullptr, &bad.ov));
  if (GetLastError() == ERROR_IO_PENDING) {
    EXPECT_FALSE(GetOverlappedResult(ro, &bad.ov, &n, TRUE));
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(ro);
}

TEST_P(DiskIo, WhatTheCacheHoldsFinishesAtOnceTheRestOnTheEngine) {
  const std::string path = m_tmp.Posix("f");
  const std::string data = Pattern(8 << 20, 2);
  std::ofstream(path, std::ios::binary) << data;
  DropCache(path);
  HANDLE h = Open(path, GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // Not cached: the read goes to the engine.
  Op a;
  a.buffer.assign(1 << 20, '\0');
  a.At(1 << 20);
  if (!ReadFile(h, a.buffer.data(), 1 << 20, &n, &a.ov)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(h, &a.ov, &n, TRUE));
  }
  EXPECT_EQ(n, 1u << 20);
  EXPECT_TRUE(a.buffer == data.substr(1 << 20, 1 << 20));
  // Now cached: the same read finishes at once, event set.
  Op b;
  b.buffer.assign(1 << 20, '\0');
  b.At(1 << 20);
  ASSERT_TRUE(ReadFile(h, b.buffer.data(), 1 << 20, &n, &b.ov));
  EXPECT_EQ(n, 1u << 20);
  EXPECT_EQ(WaitForSingleObject(b.event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(b.buffer == a.buffer);
  // Half cached: the first half comes from the cache, the rest later, in
  // one result; the end of the file cuts it short.
  Op c;
  c.buffer.assign(4 << 20, '\0');
  c.At(6 << 20);
  DropCache(path);
  Op warm;
  warm.buffer.assign(1 << 20, '\0');
  warm.At(6 << 20);
  if (!ReadFile(h, warm.buffer.data(), 1 << 20, &n, &warm.ov)) {
    ASSERT_TRUE(GetOverlappedResult(h, &warm.ov, &n, TRUE));
  }
  if (!ReadFile(h, c.buffer.data(), 4 << 20, &n, &c.ov)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(h, &c.ov, &n, TRUE));
  }
  ASSERT_EQ(n, 2u << 20);
  EXPECT_TRUE(c.buffer.substr(0, n) == data.substr(6 << 20));
  // At the end at once.
  Op e;
  e.buffer.assign(10, '\0');
  e.At(8 << 20);
  EXPECT_FALSE(ReadFile(h, e.buffer.data(), 10, &n, &e.ov));
  if (GetLastError() == ERROR_IO_PENDING) {
    EXPECT_FALSE(GetOverlappedResult(h, &e.ov, &n, TRUE));
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  CloseHandle(h);
}

// A read served at once that found the end answers the read of the rest
// that follows at once with the end; a write through the handle, or a
// later read, asks the file again and sees what it holds now.
TEST_P(DiskIo, EndFoundByAReadAnswersOnlyTheReadOfTheRestAtOnce) {
  const std::string path = m_tmp.Posix("f");
  std::ofstream(path, std::ios::binary) << "abc";
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  auto read = [&](uint64_t at, DWORD length, std::string* got) {
    Op op;
    op.buffer.assign(length, '\0');
    op.At(at);
    BOOL ok = ReadFile(h, op.buffer.data(), length, &n, &op.ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &op.ov, &n, TRUE);
    const DWORD error = ok ? 0 : GetLastError();
    *got = op.buffer.substr(0, ok ? n : 0);
    return error;
  };
  std::string got;
  EXPECT_EQ(read(0, 10, &got), 0u);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(read(3, 7, &got), static_cast<DWORD>(ERROR_HANDLE_EOF));
  // A write through the handle: the rest is read from the file.
  EXPECT_EQ(read(0, 10, &got), 0u);
  Op w;
  w.At(3);
  if (!WriteFile(h, "de", 2, &n, &w.ov)) {
    ASSERT_TRUE(GetOverlappedResult(h, &w.ov, &n, TRUE));
  }
  EXPECT_EQ(read(3, 7, &got), 0u);
  EXPECT_EQ(got, "de");
  // The file grows by another writer after a while: a read then sees it.
  EXPECT_EQ(read(0, 10, &got), 0u);
  EXPECT_EQ(got, "abcde");
  std::ofstream(path, std::ios::binary | std::ios::app) << "f";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read(5, 5, &got), 0u);
  EXPECT_EQ(got, "f");
  CloseHandle(h);
}

// Many transfers at once, then cancel or close while they run: every event
// is signalled within a bound, each result is whole or aborted, and what was
// written is in the file.
TEST_P(DiskIo, CancelAndCloseWithTransfersInFlight) {
  NothingAtOnce();
  for (const bool close : {false, true}) {
    const std::string path = m_tmp.Posix(close ? "closed" : "cancelled");
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr int kOps = 200;
    constexpr DWORD kChunk = 64 * 1024;
    std::vector<std::unique_ptr<Op>> ops;
    for (int i = 0; i < kOps; ++i) {
      auto op = std::make_unique<Op>();
      op->buffer = Pattern(kChunk, static_cast<unsigned>(i));
      op->At(uint64_t(i) * kChunk);
      const BOOL ok = WriteFile(h, op->buffer.data(), kChunk, nullptr, &op->ov);
      ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
      ops.push_back(std::move(op));
    }
    if (close)
      CloseHandle(h);
    else
      CancelIoEx(h, nullptr);
    int aborted = 0;
    for (int i = 0; i < kOps; ++i) {
      ASSERT_EQ(WaitForSingleObject(ops[i]->event, 60000), WAIT_OBJECT_0) << i;
      const DWORD status = plat::Win32FromIoStatus(ops[i]->ov.Internal);
      if (status == ERROR_OPERATION_ABORTED) {
        ++aborted;
        continue;
      }
      ASSERT_EQ(status, 0u) << i;
      EXPECT_EQ(ops[i]->ov.InternalHigh, kChunk);
    }
    if (!close) CloseHandle(h);
    // What finished is in the file.
    const std::string file = ReadText(path);
    for (int i = 0; i < kOps; ++i) {
      if (plat::Win32FromIoStatus(ops[i]->ov.Internal) != 0) continue;
      ASSERT_GE(file.size(), (i + 1) * size_t(kChunk));
      EXPECT_TRUE(file.compare(i * size_t(kChunk), kChunk, ops[i]->buffer) == 0) << i;
    }
  }
}

// A file system that keeps its files in memory (tmpfs) has no device to
// wait on: its reads and writes finish at once in the calling thread, the
// end of the file included, for every file of the volume.
TEST_P(DiskIo, TransfersOfAFileKeptInMemoryFinishAtOnce) {
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "/dev/shm is not a tmpfs";
  char pattern[] = "/dev/shm/kro-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  for (const char* name : {"a", "b"}) {
    const std::string path = dir + "/" + name;
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string data = Pattern(3000, name[0]);
    DWORD n = 0;
    Op w;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, &w.ov)) << name;
    EXPECT_EQ(n, data.size());
    struct Case {
      uint64_t offset;
      DWORD length;
      DWORD error;  // 0: success with the bytes from offset on
    } cases[] = {
        {0, 10000, 0},
        {3000, 7000, ERROR_HANDLE_EOF},  // the rest, right after the end was found
        {1000, 500, 0},
        {1ull << 30, 10, ERROR_HANDLE_EOF},
    };
    for (const Case& c : cases) {
      Op r;
      r.buffer.assign(c.length, '\0');
      r.At(c.offset);
      const BOOL ok = ReadFile(h, r.buffer.data(), c.length, &n, &r.ov);
      EXPECT_EQ(ok ? 0u : GetLastError(), c.error) << name << " at " << c.offset;
      EXPECT_EQ(WaitForSingleObject(r.event, 0), c.error ? WAIT_TIMEOUT : WAIT_OBJECT_0) << name;
      if (ok) {
        EXPECT_EQ(r.buffer.substr(0, n), data.substr(c.offset, c.length)) << name << " at " << c.offset;
      }
    }
    CloseHandle(h);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Engines, DiskIo, ::testing::Values(plat::DiskIoEngine::Threads, plat::DiskIoEngine::Ring),
                         [](const ::testing::TestParamInfo<plat::DiskIoEngine>& i) {
                           return std::string(i.param == plat::DiskIoEngine::Ring ? "Ring" : "Threads");
                         });

}  // namespace

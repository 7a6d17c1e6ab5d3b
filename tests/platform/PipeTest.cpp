#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Pipe.h"
#include "platform/Wait.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A pipe and an event for its overlapped operations.
struct PipeFixture : ::testing::Test {
  HANDLE r = nullptr, w = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED ov{};

  void SetUp() override {
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ov.hEvent = event;
  }
  void TearDown() override {
    for (HANDLE h : {r, w, event})
      if (h) CloseHandle(h);
  }
  void CloseWriter() {
    CloseHandle(w);
    w = nullptr;
  }
  void CloseReader() {
    CloseHandle(r);
    r = nullptr;
  }
};

// Reads until the writer closes; plain blocking reads.
std::string ReadAll(HANDLE h) {
  std::string all;
  std::vector<char> buf(1 << 16);
  DWORD n = 0;
  while (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) all.append(buf.data(), n);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  return all;
}

}  // namespace

TEST_F(PipeFixture, LargeOverlappedWriteArrivesWhole) {
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  ASSERT_FALSE(WriteFile(w, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  std::string received;
  std::thread reader([&] { received = ReadAll(r); });
  // Waiting on the event drives the write to its end.
  ASSERT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(w, &ov, &n, FALSE));
  EXPECT_EQ(n, data.size());
  CloseWriter();
  reader.join();
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST_F(PipeFixture, QueuedWritesKeepTheirOrder) {
  const std::string a(300000, 'a'), b(300000, 'b');
  HANDLE event2 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov2{};
  ov2.hEvent = event2;
  EXPECT_FALSE(WriteFile(w, a.data(), static_cast<DWORD>(a.size()), nullptr, &ov));
  EXPECT_FALSE(WriteFile(w, b.data(), static_cast<DWORD>(b.size()), nullptr, &ov2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  std::string received;
  std::thread reader([&] { received = ReadAll(r); });
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(w, &ov2, &n, TRUE));  // waits, driving the first one too
  EXPECT_EQ(n, b.size());
  EXPECT_TRUE(GetOverlappedResult(w, &ov, &n, TRUE));
  EXPECT_EQ(n, a.size());
  CloseWriter();
  reader.join();
  EXPECT_TRUE(received == a + b);
  CloseHandle(event2);
}

TEST_F(PipeFixture, ReadFinishesAtOnceWhenDataIsThere) {
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  char buf[16];
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 3u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // signalled as well
  // The next read goes pending and resets the event first.
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
}

// Transfers of one handle name the same event again and again; once that
// event's handle is closed the name is refused, and the event named next
// is the one signalled.
TEST_F(PipeFixture, AClosedEventIsNotSignalledAgain) {
  DWORD n = 0;
  char buf[16];
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, &ov));
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, &ov));
  ASSERT_TRUE(CloseHandle(event));
  EXPECT_FALSE(WriteFile(w, "def", 3, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ov.hEvent = event;
  ASSERT_TRUE(WriteFile(w, "ghi", 3, &n, &ov));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The pipe was drained: the read goes pending, and the wait finishes it.
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(r, &ov, &n, FALSE));
  EXPECT_EQ(std::string(buf, n), "ghi");
}

TEST_F(PipeFixture, EndOfStreamAndClosedPeerGiveBrokenPipe) {
  char buf[16];
  ASSERT_FALSE(ReadFile(r, buf, sizeof buf, nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  CloseWriter();
  ASSERT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  DWORD n = 99;
  EXPECT_FALSE(GetOverlappedResult(r, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(n, 0u);
  // A read after the end fails at once, plain or overlapped.
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(PipeFixture, WriteToAPipeWithoutReaderFailsWithBrokenPipe) {
  CloseReader();
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));  // no SIGPIPE: the process lives on
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(PipeFixture, CancelIoAbortsThePendingRead) {
  char buf[16];
  ASSERT_FALSE(ReadFile(r, buf, sizeof buf, nullptr, &ov));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(r, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // Another thread's CancelIo leaves this thread's operation alone.
  std::thread([&] { EXPECT_TRUE(CancelIo(r)); }).join();
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(CancelIo(r));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(r, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(STATUS_CANCELLED)));
  EXPECT_FALSE(CancelIoEx(r, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // Data written later is not lost to the cancelled read.
  ASSERT_TRUE(WriteFile(w, "z", 1, &n, nullptr));
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 1u);
}

TEST_F(PipeFixture, ClosingTheLastHandleEndsItsPendingOperations) {
  char buf[16];
  ASSERT_FALSE(ReadFile(r, buf, sizeof buf, nullptr, &ov));
  CloseReader();
  EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(STATUS_CANCELLED)));
}

/*
 * Drives both ends of a named pipe from one thread of one process: a server is made, a client
 * opens it by name, and data, errors and overlapped results are checked on both handles. The
 * server has to exist before the client opens, and in most tests a connect is already pending by
 * then, so the client's open is what completes it. Each test uses a pipe name of its own. Error
 * codes are read straight after the call that failed, before another call can replace them.
 */
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Pipe.h"
#include "platform/Wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// The first-instance flag makes a second creation of a taken name fail instead of adding an
// instance. The overlapped flag lets a connect return as pending, where a blocking one would stop
// the only thread there is to open the client.
constexpr DWORD kServerMode = FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;

// Allows one instance at most, which is why a second client finds the pipe busy. The caller checks
// for INVALID_HANDLE_VALUE and closes the handle.
HANDLE MakeServer(const char16_t* name, DWORD access) {
  return CreateNamedPipeW(name, kServerMode | access, PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0,
                          nullptr);
}

// OPEN_EXISTING means a missing pipe is an error and is not created. The last error is left for
// the caller to check.
HANDLE OpenClient(const char16_t* name, DWORD access) {
  return CreateFileW(name, access, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_NO_RECALL, nullptr);
}

}  // namespace

TEST(NamedPipe, ConnectedPairCarriesDataAndRefusesAnyOtherClient) {
  const char16_t* name = u"\\\\.\\pipe\\kro-test-pair";
  HANDLE server = MakeServer(name, PIPE_ACCESS_INBOUND);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The name is taken now, in any case.
  EXPECT_EQ(MakeServer(u"\\\\.\\PIPE\\KRO-test-pair", PIPE_ACCESS_INBOUND), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // The event starts signalled, so the timeout below shows that the pending connect has cleared
  // it.
  HANDLE connected = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = connected;
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(connected, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The direction decides the access a client may ask for.
  EXPECT_EQ(OpenClient(name, GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The refused open has not used up the one instance: it still listens, so the wait succeeds.
  EXPECT_TRUE(WaitNamedPipeW(name, 200));
  HANDLE client = OpenClient(name, GENERIC_WRITE);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(connected, 60000), WAIT_OBJECT_0);
  // A connect moves no bytes, and the odd start value shows that the zero is really written.
  DWORD n = 99;
  EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(n, 0u);

  // A second client finds the one instance busy.
  EXPECT_EQ(OpenClient(name, GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // The sole instance stays taken for the whole 20 ms, so this wait runs out; with no server at
  // all, as at the end of the test, it fails as not found instead.
  EXPECT_FALSE(WaitNamedPipeW(name, 20));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  // With a client already there, a connect is not left pending but fails at once, and that error
  // means the pair is usable.
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

  EXPECT_EQ(GetFileType(server), static_cast<DWORD>(FILE_TYPE_PIPE));
  ASSERT_TRUE(WriteFile(client, "ping", 4, &n, nullptr));
  char buf[8];
  ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "ping");
  CloseHandle(client);
  // The four bytes were read before, so nothing is left and the closed writer shows up as an
  // error, not as an empty read.
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));

  // Closing the server frees the name.
  CloseHandle(server);
  EXPECT_EQ(OpenClient(name, GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(WaitNamedPipeW(name, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(connected);
}

TEST(NamedPipe, ClientProcessIsThisProcessOnceConnected) {
  const char16_t* name = u"\\\\.\\pipe\\kro-test-client-pid";
  HANDLE server = MakeServer(name, PIPE_ACCESS_INBOUND);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = connected;
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  // A failed query must leave the output alone, which this start value makes visible.
  ULONG pid = 12345;
  // No client yet.
  EXPECT_FALSE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  EXPECT_EQ(pid, 12345u);

  HANDLE client = OpenClient(name, GENERIC_WRITE);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
  // A client end or an anonymous pipe cannot tell where its peer lives.
  EXPECT_FALSE(GetNamedPipeClientProcessId(client, &pid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_FALSE(GetNamedPipeClientProcessId(r, &pid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // Not a file at all.
  EXPECT_FALSE(GetNamedPipeClientProcessId(connected, &pid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(r);
  CloseHandle(w);
  CloseHandle(client);
  CloseHandle(server);
  CloseHandle(connected);
}

TEST(NamedPipe, DuplexAndOutboundDirections) {
  struct Case {
    DWORD serverAccess;
    DWORD clientAccess;
    bool serverToClient, clientToServer;
  } cases[] = {{PIPE_ACCESS_OUTBOUND, GENERIC_READ, true, false},
               {PIPE_ACCESS_DUPLEX, GENERIC_READ | GENERIC_WRITE, true, true}};
  // The rounds share one name, so both handles must be closed at the end of each, or the next
  // creation is refused.
  for (const Case& c : cases) {
    const char16_t* name = u"\\\\.\\pipe\\kro-test-direction";
    HANDLE server = MakeServer(name, c.serverAccess);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // No connect is issued here: a client can open the instance as soon as it is made.
    HANDLE client = OpenClient(name, c.clientAccess);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    char buf[8];
    if (c.serverToClient) {
      ASSERT_TRUE(WriteFile(server, "s2c", 3, &n, nullptr));
      ASSERT_TRUE(ReadFile(client, buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(std::string(buf, n), "s2c");
    }
    if (c.clientToServer) {
      ASSERT_TRUE(WriteFile(client, "c2s", 3, &n, nullptr));
      ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(std::string(buf, n), "c2s");
    }
    CloseHandle(client);
    CloseHandle(server);
  }
}

TEST(NamedPipe, PendingConnectEndsWhenCancelledOrClosed) {
  const char16_t* name = u"\\\\.\\pipe\\kro-test-cancel";
  HANDLE server = MakeServer(name, PIPE_ACCESS_INBOUND);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  char buf[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, nullptr));  // nobody connected yet
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  ASSERT_TRUE(CancelIoEx(server, &ov));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // Asking to wait cannot hang here, as the cancel has already ended the connect.
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

  // The same OVERLAPPED may serve again because its first operation is over.
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  CloseHandle(server);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The server handle is closed, so the status is read from the structure itself. Going through
  // uint32_t keeps the negative status from being sign-extended into the upper half of a 64-bit
  // value.
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(STATUS_CANCELLED)));
  // Another machine's pipe is a network name, which nothing here reaches.
  EXPECT_EQ(CreateFileW(u"\\\\srv\\pipe\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
  CloseHandle(event);
}

// A one-way pipe between two threads holds kNamedPipeCapacity bytes: a
// writer hands that much over without waiting for its reader, one byte
// more waits, and everything arrives in order.
TEST(NamedPipe, OneWayPipeHoldsItsCapacity) {
  const char16_t* name = u"\\\\.\\pipe\\kro-test-capacity";
  HANDLE server = MakeServer(name, PIPE_ACCESS_OUTBOUND);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  HANDLE client = OpenClient(name, GENERIC_READ);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);

  std::string data(kNamedPipeCapacity + 1, '\0');
  // The pattern shifts by one every 4096 bytes, so swapped or lost blocks show: byte 0 is 0, byte
  // 1 is 7, byte 4096 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  OVERLAPPED w{};
  w.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(server, data.data(), kNamedPipeCapacity, &n, &w));
  EXPECT_EQ(n, static_cast<DWORD>(kNamedPipeCapacity));
  // The pipe is full, so this byte stays pending; `data` and `w` must live until it completes.
  EXPECT_FALSE(WriteFile(server, data.data() + kNamedPipeCapacity, 1, &n, &w));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  // The waiting write goes on once the reader has made room (here, as
  // the layer does it, when its event is waited for).
  std::string got;
  std::string buf(65536, '\0');
  // A read may return less than asked for, so the pieces are added up. The last byte is fetched
  // separately, after its write has completed.
  while (got.size() < static_cast<size_t>(kNamedPipeCapacity)) {
    ASSERT_TRUE(ReadFile(client, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
    got.append(buf.data(), n);
  }
  EXPECT_EQ(WaitForSingleObject(w.hEvent, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(server, &w, &n, FALSE));
  EXPECT_EQ(n, 1u);
  ASSERT_TRUE(ReadFile(client, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
  got.append(buf.data(), n);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers.
  EXPECT_TRUE(got == data);
  CloseHandle(w.hEvent);
  CloseHandle(ov.hEvent);
  CloseHandle(client);
  CloseHandle(server);
}

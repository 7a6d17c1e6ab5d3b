/*
 * Exercises connected pairs of named-pipe ends and the pipe writer against real pipes, threads, a
 * file and a child process, with no mocks. The pair tests build a name, create both ends, push
 * bytes in at one end and drain the other with overlapped reads; they also provoke a taken name
 * and a competing client. The writer tests follow the pointer and the count that Write takes by
 * reference: the count ends at zero on success, and after a broken pipe the two show how far the
 * data got.
 */
#include "base/NamedPipe.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/WException.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Pipe.h"
#include "platform/Wait.h"

extern char** environ;

namespace {

// Keeps only the low byte of each character, which is enough for the ASCII texts compared here;
// anything else would come out mangled.
std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.n_; ++i) s.push_back(static_cast<char>(w.p_[i]));
  return s;
}

// The process id keeps two runs at the same time apart: tag "in" in process 4711 gives
// \\.\pipe\kro-test-in-4711. Within one process the tag alone makes the difference, so pipes that
// are open together need different tags.
std::u16string PipeName(const char* tag) {
  std::u16string name = u"\\\\.\\pipe\\kro-test-";
  for (const char* p = tag; *p; ++p) name.push_back(static_cast<char16_t>(*p));
  name += u"-";
  for (char c : std::to_string(getpid())) name.push_back(static_cast<char16_t>(c));
  return name;
}

// Reads until `want` bytes came or the pipe ended, with overlapped reads.
std::string ReadAll(HANDLE h, size_t want) {
  std::string out;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[70000];
  while (out.size() < want) {
    // A fresh structure for each read, since the previous call left its status in the old one. The
    // event can be shared because only one read is pending at a time.
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD got = 0;
    // ERROR_IO_PENDING is not a failure: the read is under way, and the waiting call below
    // supplies the byte count. Any other error ends the loop, so the caller gets a short text and
    // its comparison fails.
    if (!ReadFile(h, buf, sizeof buf, &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) break;
      if (!GetOverlappedResult(h, &ov, &got, TRUE)) break;
    }
    out.append(buf, got);
  }
  CloseHandle(ev);
  return out;
}

}  // namespace

TEST(CreateConnectedPipePair, ConnectsBothDirections) {
  for (int32_t direction : {kPipeClientToServer, kPipeServerToClient}) {
    const std::u16string name = PipeName(direction == 1 ? "in" : "out");
    PipePair pair;
    CreateConnectedPipePair(pair, direction, name.c_str());
    ASSERT_TRUE(pair.server.Valid());
    ASSERT_TRUE(pair.client.Valid());
    // The writer is the end at which the direction starts, the reader the opposite one.
    HANDLE writer = direction == kPipeClientToServer ? pair.client.Get() : pair.server.Get();
    HANDLE reader = direction == kPipeClientToServer ? pair.server.Get() : pair.client.Get();
    WriteNamedPipe w(writer);
    const std::string text = "over the named pipe";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    uint64_t n = text.size();
    // The same thread writes first and reads afterwards, so this works only because the pipe can
    // hold the 19 bytes while nobody is reading.
    w.Write(p, n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ReadAll(reader, text.size()), text);
  }
}

// A duplex pair carries bytes both ways over the same two ends.
TEST(CreateConnectedPipePair, DuplexCarriesBothWays) {
  const std::u16string name = PipeName("duplex");
  PipePair pair;
  CreateConnectedPipePair(pair, kPipeDuplex, name.c_str());
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "client to server" : "server to client");
    WriteNamedPipe w(fromClient ? pair.client.Get() : pair.server.Get());
    const std::string text = fromClient ? "from the client" : "from the server";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    uint64_t n = text.size();
    w.Write(p, n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ReadAll(fromClient ? pair.server.Get() : pair.client.Get(), text.size()), text);
  }
}

TEST(CreateConnectedPipePair, RefusesANameThatExists) {
  const std::u16string name = PipeName("taken");
  PipePair first;
  // This pair has to stay open during the second attempt, because its server end is what holds the
  // name.
  CreateConnectedPipePair(first, kPipeClientToServer, name.c_str());
  PipePair second;
  try {
    CreateConnectedPipePair(second, kPipeClientToServer, name.c_str());
    FAIL() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ(Narrow(e.GetOperation()), "CreateNamedPipe()");
    EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_ACCESS_DENIED));
  }
  // A refused call leaves the caller's pair empty, with neither end half made.
  EXPECT_FALSE(second.server.Valid());
  EXPECT_FALSE(second.client.Valid());
  // The name is free again once its server end is closed.
  first.server.Reset();
  first.client.Reset();
  PipePair third;
  EXPECT_NO_THROW(CreateConnectedPipePair(third, kPipeClientToServer, name.c_str()));
}

TEST(CreateConnectedPipePair, NeverHandsOutAPairWhenAForeignClientGotIn) {
  // A thread keeps trying to open the name while the pair is being made.
  // Either the pair is made and the intruder got nothing, or the intruder
  // got in and the pair is refused with the unexpected-connection text.
  int refused = 0;
  // Which side wins depends on scheduling, so many rounds are run and both outcomes are accepted.
  // The round number in the name keeps a pipe of one round out of the next.
  for (int round = 0; round < 40; ++round) {
    const std::u16string name = PipeName(("race" + std::to_string(round)).c_str());
    std::atomic<bool> stop{false};
    std::atomic<HANDLE> intruder{nullptr};
    std::atomic<bool> trying{false};
    std::thread t([&] {
      while (!stop) {
        // Asks for write access, as the real client of a client-to-server pipe would. On success
        // the thread keeps the handle and ends; the main thread closes it after the join.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
          intruder = h;
          return;
        }
        // Set only after a failed open. The first attempt is bound to fail, as the pipe does not
        // exist yet, so the wait below cannot hang.
        trying = true;
      }
    });
    // The pair is made only once the intruder is at work, so that it can win.
    while (!trying) std::this_thread::yield();
    PipePair pair;
    bool made = false;
    try {
      CreateConnectedPipePair(pair, kPipeClientToServer, name.c_str());
      made = true;
    } catch (const WStrException& e) {
      const std::string text = Narrow(e.GetDescription());
      EXPECT_EQ(text.rfind("The server pipe has received an unexpected connection", 0), 0u) << text;
      // The intruder is a thread of this process, and the text says so.
      EXPECT_EQ(text, "The server pipe has received an unexpected connection originating within this process.");
      ++refused;
    } catch (const WinApiError& e) {
      // An intruder must show up as the unexpected connection above, not as a plain API error.
      ADD_FAILURE() << Narrow(e.GetDescription());
    }
    // The thread uses this round's locals by reference, so it must be joined before they go out of
    // scope. Only after the join is the value of intruder final and fit to be compared.
    stop = true;
    t.join();
    EXPECT_EQ(made, intruder.load() == nullptr) << "round " << round;
    if (intruder.load()) CloseHandle(intruder.load());
  }
  // Recorded, not asserted: any number from 0 to 40 is a valid result.
  RecordProperty("refused", refused);
}

TEST(WriteNamedPipe, ALargeBufferArrivesWholeAtAChildProcess) {
  // The child copies its standard input, the pipe's read end, to a file.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  char path[] = "/tmp/kro-pipe-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto in = plat::LookupHandleAs<plat::FileObject>(readEnd);
  // The child reads with plain blocking reads.
  fcntl(in->Fd(), F_SETFL, fcntl(in->Fd(), F_GETFL) & ~O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate shares the open file description with the original, so the blocking mode set
  // above also holds for the child's descriptor 0.
  posix_spawn_file_actions_adddup2(&actions, in->Fd(), 0);
  const std::string script = std::string("cat > ") + path;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up both its reference and its handle to the read end. If it kept one, a child
  // that died early would leave the write below blocked instead of broken.
  in.reset();
  CloseHandle(readEnd);

  std::vector<uint8_t> data(5 * 1000 * 1000 + 7);
  // A generator with a fixed seed gives the same varied bytes on every run, so a lost, repeated or
  // swapped piece shows up. Unsigned arithmetic wraps at 32 bits: the first x is 3554416254, and
  // shifted right by 16 it gives the byte 220.
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  WriteNamedPipe w(writeEnd);
  const uint8_t* p = data.data();
  uint64_t n = data.size();
  w.Write(p, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(p, data.data() + data.size());
  // Later writes reuse the event; a write of nothing does nothing.
  uint64_t none = 0;
  w.Write(p, none);
  // The child sees the end of its input only when the write end is closed; waiting for it before
  // that would never return.
  CloseHandle(writeEnd);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(path);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteNamedPipe, ReportsHowFarItGotWhenTheReaderIsGone) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  // Takes at most 100,999 bytes, as the last read starts below 100,000 and adds up to 1,000. The
  // writer has 1,000,000, so it is still busy when the read end closes.
  std::thread reader([&] {
    char buf[1000];
    DWORD got = 0;
    size_t total = 0;
    while (total < 100000 && ReadFile(readEnd, buf, sizeof buf, &got, nullptr)) total += got;
    CloseHandle(readEnd);
  });
  std::vector<uint8_t> data(1000000, 0x5A);
  WriteNamedPipe w(writeEnd);
  const uint8_t* p = data.data();
  uint64_t n = data.size();
  try {
    w.Write(p, n);
    ADD_FAILURE() << "no exception";
  } catch (const WinApiError& e) {
    const std::string op = Narrow(e.GetOperation());
    // The break can be noticed when a write is started or while a pending one is awaited,
    // depending on timing.
    EXPECT_TRUE(op == "WriteFile()" || op == "GetOverlappedResult()") << op;
    EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_BROKEN_PIPE));
  }
  reader.join();
  // The count holds what was not sent, and the pointer has moved by exactly the rest: with 800,000
  // left it stands 200,000 bytes into the data.
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, data.size());
  EXPECT_EQ(p, data.data() + (data.size() - n));
  CloseHandle(writeEnd);
}

TEST(WriteNamedPipe, AppendsToAStandardStreamRedirectedToAFile) {
  // A standard error redirected to a file is a disk file: the writer's
  // "at the end" offset must append there, not fail.
  char path[] = "/tmp/kro-npw-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // These seven bytes reveal a writer that starts at offset 0, since it would overwrite them.
  ASSERT_EQ(write(fd, "before\n", 7), 7);
  HANDLE file = plat::FileObject::Insert(fd);
  ASSERT_NE(file, nullptr);
  // 70,000 is 65,535 + 4,465, so the second piece must land behind the first and not on top of it.
  const std::string record(70000, 'r');  // more than one write of at most 65,535
  const uint8_t* data = reinterpret_cast<const uint8_t*>(record.data());
  uint64_t count = record.size();
  WriteNamedPipe w(file);
  w.Write(data, count);
  EXPECT_EQ(count, 0u);
  CloseHandle(file);
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  EXPECT_EQ(all, "before\n" + record);
}

TEST(WriteNamedPipe, RefusesAnInvalidHandle) {
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    // Construction accepts the bad handle; the check comes with the first Write, which must leave
    // the count untouched.
    WriteNamedPipe w(h);
    const uint8_t byte = 1;
    const uint8_t* p = &byte;
    uint64_t n = 1;
    try {
      w.Write(p, n);
      FAIL() << "no exception";
    } catch (const LitInvalidArgument& e) {
      EXPECT_EQ(Narrow(e.GetDescription()), "WriteNamedPipe::Write: invalid handle.");
    }
    EXPECT_EQ(n, 1u);
  }
}

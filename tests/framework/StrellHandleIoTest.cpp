// Handle reader and writer on disk files and pipes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "framework/DataRateMeter.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "platform/File.h"
#include "tests/framework/FramingTestGraph.h"

using namespace framingtest;

namespace {

// Pipe ends given to the platform layer must be non-blocking, as every
// pipe it makes itself is.
int NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Outcome {
  std::vector<std::string> items;
  std::vector<uint64_t> counts;
  std::vector<uint64_t> capacities;
  std::vector<RefPtr<QtError>> errors;
};

class IoRoot : public StrellComponent {
 public:
  using Fn = std::function<void(IoRoot&)>;
  IoRoot(Fn setUp, Fn body, Outcome& out)
      : out(out), errIn(this), bytesIn(this), eofIn(this), countIn(this), bytesOut(this), eofOut(this),
        abortOut(this), m_setUp(std::move(setUp)), m_body(std::move(body)) {}
  void SetUpChildren() override { m_setUp(*this); }
  void Run() override {
    if (m_body) m_body(*this);
    InPort* ins[4] = {&errIn, &bytesIn, &eofIn, &countIn};
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(ins, 4);
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins, 4)) {
        if (QtError* e = q.DynCast<QtError>()) out.errors.push_back(RefPtr<QtError>(e));
        if (QtBytes* b = q.DynCast<QtBytes>()) {
          out.items.push_back("B:" + BytesOf(*b));
          out.capacities.push_back(b->m_bytes.c_);
        }
        if (q.DynCast<QtEof>()) out.items.push_back("EOF");
        if (QtBytesCount* c = q.DynCast<QtBytesCount>()) out.counts.push_back(c->m_bytesCount);
      }
    }
  }
  template <class C>
  C* Child(const char16_t* name, C* c, StrellLinks links = StrellLinks()) {
    links.Add(&c->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(name), links, ComponentRole::Dependent);
    return c;
  }

  Outcome& out;
  AutoInPort<QtError> errIn;
  AutoInPort<QtBytes> bytesIn;
  AutoInPort<QtEof> eofIn;
  AutoInPort<QtBytesCount> countIn;
  AutoOutPort<QtBytes> bytesOut;
  AutoOutPort<QtEof> eofOut;
  AutoOutPort<QtAbort> abortOut;

 private:
  Fn m_setUp, m_body;
};

Outcome RunReader(HANDLE h, uint64_t buffer) {
  Outcome out;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new IoRoot(
                       [&](IoRoot& self) {
                         StrellHandleReader* r = new StrellHandleReader(buffer);
                         StrellLinks links;
                         links.Add(&r->m_dataOut, &self.bytesIn);
                         links.Add(&r->m_eofOut, &self.eofIn);
                         links.Add(&r->m_countOut, &self.countIn);
                         self.Child(u"reader", r, links);
                         self.GetController()->Deliver(&r->m_handleIn, RefPtr<Quantum>(QtHandle::Create(h).Get()));
                       },
                       nullptr, out)),
                   u"root");
  ctl.Run();
  return out;
}

// The writer gets the handle, then the body's puts.
Outcome RunWriter(HANDLE h, IoRoot::Fn body, uint64_t size = 0x4000, uint64_t max = 0x8000) {
  Outcome out;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new IoRoot(
                       [&](IoRoot& self) {
                         StrellHandleWriter* w = new StrellHandleWriter(size, max);
                         StrellLinks links;
                         links.Add(&self.bytesOut, &w->m_bytesIn);
                         links.Add(&self.eofOut, &w->m_eofIn);
                         links.Add(&self.abortOut, &w->m_abortIn);
                         links.Add(&w->m_countOut, &self.countIn);
                         self.Child(u"writer", w, links);
                         self.GetController()->Deliver(&w->m_handleIn, RefPtr<Quantum>(QtHandle::Create(h).Get()));
                       },
                       body, out)),
                   u"root");
  ctl.Run();
  return out;
}

std::string TempPath() {
  return testing::TempDir() + "kro-handleio-" + std::to_string(getpid()) + "-" +
         testing::UnitTest::GetInstance()->current_test_info()->name();
}

HANDLE OpenDisk(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return plat::FileObject::Insert(fd);
}

std::string FileText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::string s(1 << 16, '\0');
  const ssize_t n = read(fd, s.data(), s.size());
  close(fd);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

}  // namespace

TEST(StrellHandleReader, DiskFiles) {
  const std::string path = TempPath();
  Outcome empty = RunReader(OpenDisk(path, ""), 0x8000);
  EXPECT_EQ(empty.items, std::vector<std::string>{"EOF"});
  EXPECT_TRUE(empty.errors.empty());

  // A 100-byte read into a 32 KiB buffer leaves as a QtBytes of 100 bytes.
  const std::string hundred(100, 'h');
  Outcome small = RunReader(OpenDisk(path, hundred), 0x8000);
  EXPECT_EQ(small.items, (std::vector<std::string>{"B:" + hundred, "EOF"}));
  ASSERT_EQ(small.capacities.size(), 1u);
  EXPECT_EQ(small.capacities[0], 100u);
  EXPECT_EQ(small.counts, std::vector<uint64_t>{100});

  // Offsets advance: a buffer of 0 reads one byte at a time.
  Outcome bytewise = RunReader(OpenDisk(path, "xyz"), 0);
  EXPECT_EQ(bytewise.items, (std::vector<std::string>{"B:x", "B:y", "B:z", "EOF"}));
  EXPECT_EQ(bytewise.counts, (std::vector<uint64_t>{1, 2, 3}));
  unlink(path.c_str());
}

TEST(StrellHandleWriter, DiskFileEndsWhereTheDataEnds) {
  const std::string path = TempPath();
  Outcome eofOnly = RunWriter(OpenDisk(path, "old content"), [](IoRoot& self) {
    self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
  });
  EXPECT_TRUE(eofOnly.errors.empty());
  EXPECT_EQ(FileText(path), "");

  Outcome data = RunWriter(OpenDisk(path, "old content that is longer"), [](IoRoot& self) {
    self.PutQuantum(self.bytesOut, MakeBytes("new "));
    self.PutQuantum(self.bytesOut, MakeBytes("text"));
    self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
  });
  EXPECT_TRUE(data.errors.empty());
  EXPECT_EQ(FileText(path), "new text");
  EXPECT_EQ(data.counts.back(), 8u);
  unlink(path.c_str());
}

TEST(StrellHandleWriter, BrokenPipeIsAnError) {
  // One block goes out as a plain write, two as a gathered one.
  for (int blocks : {1, 2}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    Outcome out = RunWriter(plat::FileObject::Insert(NonBlocking(fds[1])), [blocks](IoRoot& self) {
      for (int i = 0; i < blocks; ++i) self.PutQuantum(self.bytesOut, MakeBytes("lost"));
      self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
    });
    ASSERT_EQ(out.errors.size(), 1u) << blocks;
    EXPECT_EQ(out.errors[0]->m_cls, ErrCls::WinApi);
    EXPECT_EQ(out.errors[0]->m_code, 109u);
    EXPECT_EQ(ErrorText(out.errors[0]), "StrellHandleWriter: Error writing data");
  }
}

TEST(StrellHandleWriter, AbortCancelsAPendingWrite) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // nobody reads: the write stays pending
  Outcome out = RunWriter(plat::FileObject::Insert(NonBlocking(fds[1])), [](IoRoot& self) {
    self.PutQuantum(self.bytesOut, MakeBytes(std::string(1 << 20, 'p')));
    // Let the writer start its write, then abort.
    self.GetController()->AddTimerIn(50, TimerType::Hard);
    self.GetController()->WaitInPort(nullptr, 0);
    self.PutQuantum(self.abortOut, RefPtr<QtAbort>(new QtAbort));
  }, 1 << 20, 1 << 20);
  EXPECT_TRUE(out.errors.empty()) << ErrorText(out.errors.front());
  EXPECT_TRUE(out.counts.empty());
  close(fds[0]);
}

TEST(DataRateMeter, NeedsEnoughSamplesAndKeepsTheLastHundred) {
  DataRateMeter m;
  m.Reset();
  m.Start();
  m.AddSample(9999);
  EXPECT_EQ(m.GetRate(), -1.0);
  EXPECT_FALSE(m.MakeQtDataRate());
  for (int i = 0; i < 150; ++i) {
    m.Start();
    usleep(20);
    m.AddSample(1000);
  }
  EXPECT_EQ(m.count, 100u);
  EXPECT_EQ(m.bytesSum, 100000u);
  EXPECT_GT(m.GetRate(), 0.0);
  EXPECT_TRUE(m.MakeQtDataRate());
}

TEST(StrellHandleWriter, WritesEndAtBlockBoundariesBetweenTheSizes) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // every write completes at once
  Outcome out = RunWriter(plat::FileObject::Insert(NonBlocking(fds[1])), [](IoRoot& self) {
    self.PutQuantum(self.bytesOut, MakeBytes(std::string(10000, 'a')));
    self.PutQuantum(self.bytesOut, MakeBytes(std::string(10000, 'b')));
    self.PutQuantum(self.bytesOut, MakeBytes(std::string(20000, 'c')));
    self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
  }, 16384, 32768);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.counts, (std::vector<uint64_t>{20000, 40000}));
  close(fds[0]);
}

// To a pipe, queued blocks share one gathered write from their own memory,
// ending at a block boundary. To a disk, small blocks share a write (copied
// together) and a block of 64 KiB or more goes out alone from its own
// memory. The bytes arrive in order either way.
TEST(StrellHandleWriter, BlocksShareAWriteInOrder) {
  const size_t sizes[] = {30000, 30000, 30000, 70000, 100, 200, 65536, 1000};
  std::string expected;
  for (size_t i = 0; i < std::size(sizes); ++i) expected += std::string(sizes[i], static_cast<char>('a' + i));
  auto feed = [&](IoRoot& self) {
    for (size_t i = 0; i < std::size(sizes); ++i)
      self.PutQuantum(self.bytesOut, MakeBytes(std::string(sizes[i], static_cast<char>('a' + i))));
    self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
  };
  {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // every write completes at once
    Outcome out = RunWriter(plat::FileObject::Insert(NonBlocking(fds[1])), feed, 0x40000, 0x100000);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(out.counts, (std::vector<uint64_t>{90000, 160300, 226836}));
    std::string got(expected.size() + 1, '\0');
    size_t n = 0;
    for (ssize_t r; n < got.size() && (r = read(fds[0], got.data() + n, got.size() - n)) > 0;) n += static_cast<size_t>(r);
    got.resize(n);
    EXPECT_TRUE(got == expected);
    close(fds[0]);
  }
  {
    const std::string path = TempPath();
    Outcome out = RunWriter(OpenDisk(path, ""), feed, 0x40000, 0x100000);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(out.counts, (std::vector<uint64_t>{90000, 160000, 160300, 225836, 226836}));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string got(expected.size() + 1, '\0');
    size_t n = 0;
    for (ssize_t r; n < got.size() && (r = read(fd, got.data() + n, got.size() - n)) > 0;) n += static_cast<size_t>(r);
    close(fd);
    got.resize(n);
    EXPECT_TRUE(got == expected);
    unlink(path.c_str());
  }
}

// Gathered writes into a small pipe that a slow reader drains: the pipe
// takes parts of writes, often ending inside a block, and is full now and
// then; every byte still arrives once and in order.
TEST(StrellHandleWriter, GatheredWritesIntoAFullPipeKeepTheOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string expected;
  std::vector<std::string> blocks;
  for (int i = 0; i < 600; ++i) {
    std::string b(static_cast<size_t>(37 + (i * 7919) % 5000), '\0');
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>((i * 31 + k) % 251);
    expected += b;
    blocks.push_back(std::move(b));
  }
  std::string got;
  std::thread reader([&] {
    std::string buf(3000, '\0');
    for (ssize_t n; (n = read(fds[0], buf.data(), buf.size())) > 0;) {
      got.append(buf.data(), static_cast<size_t>(n));
      if (got.size() % 7 == 0) usleep(200);
    }
  });
  Outcome out = RunWriter(plat::FileObject::Insert(NonBlocking(fds[1])), [&](IoRoot& self) {
    for (const std::string& b : blocks) self.PutQuantum(self.bytesOut, MakeBytes(b));
    self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
  }, 0x8000, 0x10000);
  reader.join();  // the writer's handle is closed with it
  close(fds[0]);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(QtHandle, OwnershipDecidesWhetherTheHandleIsClosed) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  HANDLE h = plat::FileObject::Insert(NonBlocking(fds[0]));
  { RefPtr<QtHandle> borrowed(new QtHandle(h, false)); }
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_PIPE));
  { RefPtr<QtHandle> owned = QtHandle::Create(h); }
  SetLastError(0);
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  { RefPtr<QtHandle> invalid = QtHandle::Create(INVALID_HANDLE_VALUE); }  // closes nothing
  const ncwstring dump = RefPtr<QtHandle>(new QtHandle(reinterpret_cast<HANDLE>(0x1234), false))->Dump({}, false);
  EXPECT_EQ(std::u16string(dump.data(), dump.size()), u"QtHandle, 0x0000000000001234");
  close(fds[1]);
}

namespace {

// Runs (asking for another turn each cycle, so the controller never blocks)
// until done() says so. A minute ends it on a graph that never gets there
// (the test then fails), far beyond what a loaded machine takes.
class Busy : public StrellComponent {
 public:
  Busy(std::function<bool()> done, bool* timedOut) : m_done(std::move(done)), m_timedOut(timedOut) {}
  void Run() override {
    const auto start = std::chrono::steady_clock::now();
    while (!m_done()) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
        *m_timedOut = true;
        return;
      }
      GetController()->SetHaveWork();
      GetController()->WaitInPort(nullptr, 0);
    }
  }
 private:
  std::function<bool()> m_done;
  bool* m_timedOut;
};

}  // namespace

// While another component keeps the controller busy, a pending read still
// finishes once data arrives and a pending write once the pipe drains:
// neither waits until the graph is idle (the busy component runs until both
// have happened, so without the busy cycles' probe it would run into its
// guard).
TEST(StrellHandleIo, ReadsAndWritesGoOnBesideABusyComponent) {
  int in[2], out[2];
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  constexpr size_t kChunk = 0x8000, kChunks = 8;  // 256 KiB: four pipe buffers

  std::atomic<bool> seen{false}, drained{false};
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(write(in[1], "hello", 5), 5);
    // Until the bytes were seen (a minute guards against a hang).
    for (int i = 0; i < 6000 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(in[1]);  // the reader ends
  });
  std::thread drain([&] {
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    for (;;) {
      const ssize_t n = read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (total == kChunk * kChunks) drained = true;
    }
    close(out[0]);
  });

  Outcome result;
  bool busyTimedOut = false;
  StrellCtlST ctl;
  ctl.AddComponent(
      OwnPtr<StrellComponent>(new IoRoot(
          [&](IoRoot& self) {
            StrellHandleReader* r = new StrellHandleReader(0x8000);
            StrellHandleWriter* w = new StrellHandleWriter(0x4000, 0x8000);
            StrellLinks links;
            links.Add(&r->m_dataOut, &self.bytesIn);
            links.Add(&r->m_eofOut, &self.eofIn);
            self.Child(u"reader", r, links);
            links = StrellLinks();
            links.Add(&self.bytesOut, &w->m_bytesIn);
            links.Add(&self.eofOut, &w->m_eofIn);
            self.Child(u"writer", w, links);
            self.Child(u"busy", new Busy(
                                    [&] {
              if (!result.items.empty()) seen = true;
              return seen && drained;
            },
                                    &busyTimedOut));
            self.GetController()->Deliver(&r->m_handleIn,
                                          RefPtr<Quantum>(QtHandle::Create(plat::FileObject::Insert(NonBlocking(in[0]))).Get()));
            self.GetController()->Deliver(&w->m_handleIn,
                                          RefPtr<Quantum>(QtHandle::Create(plat::FileObject::Insert(NonBlocking(out[1]))).Get()));
          },
          [&](IoRoot& self) {
            for (size_t i = 0; i < kChunks; ++i) self.PutQuantum(self.bytesOut, MakeBytes(std::string(kChunk, 'x')));
            self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
          },
          result)),
      u"root");
  ctl.Run();
  feeder.join();
  drain.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.items, (std::vector<std::string>{"B:hello", "EOF"}));
  // Both happened while the busy component still ran.
  EXPECT_FALSE(busyTimedOut);
}

// A reader whose operations go on only in the idle wait (the control pipe's):
// data and the end of its pipe that arrive while another component keeps the
// controller busy are read once the graph is idle, and not polled for
// meanwhile. An ordinary reader beside it shows that the busy cycles did
// probe pending reads after the idle reader's data came: each byte it gets
// is one such probe, which the idle reader sat out.
TEST(StrellHandleIo, AnIdleIoReaderReadsOnceTheGraphIsIdle) {
  int idle[2], probe[2];
  ASSERT_EQ(0, pipe2(idle, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(probe, O_CLOEXEC));
  constexpr size_t kProbes = 3;
  Outcome result;
  bool busyTimedOut = false;
  size_t probesSent = 0;
  std::vector<std::string> seenWhileBusy;
  StrellCtlST ctl;
  ctl.AddComponent(
      OwnPtr<StrellComponent>(new IoRoot(
          [&](IoRoot& self) {
            StrellHandleReader* r = new StrellHandleReader(0x1000);
            r->SetIdleIo(true);
            StrellLinks links;
            links.Add(&r->m_dataOut, &self.bytesIn);
            links.Add(&r->m_eofOut, &self.eofIn);
            self.Child(u"reader", r, links);
            StrellHandleReader* p = new StrellHandleReader(0x1000);
            links = StrellLinks();
            links.Add(&p->m_dataOut, &self.bytesIn);
            links.Add(&p->m_eofOut, &self.eofIn);
            self.Child(u"probe", p, links);
            self.Child(u"busy", new Busy(
                                    [&] {
              if (probesSent == 0) {
                // The idle reader's bytes and end first, then a byte for
                // the ordinary reader.
                EXPECT_EQ(write(idle[1], "ctl", 3), 3);
                close(idle[1]);
              } else if (result.items.size() < probesSent) {
                return false;  // the last byte has not been read yet
              } else if (probesSent == kProbes) {
                seenWhileBusy = result.items;
                close(probe[1]);
                return true;
              }
              EXPECT_EQ(write(probe[1], "p", 1), 1);
              ++probesSent;
              return false;
            },
                                    &busyTimedOut));
            self.GetController()->Deliver(&r->m_handleIn,
                                          RefPtr<Quantum>(QtHandle::Create(plat::FileObject::Insert(NonBlocking(idle[0]))).Get()));
            self.GetController()->Deliver(&p->m_handleIn,
                                          RefPtr<Quantum>(QtHandle::Create(plat::FileObject::Insert(NonBlocking(probe[0]))).Get()));
          },
          nullptr, result)),
      u"root");
  ctl.Run();
  EXPECT_FALSE(busyTimedOut);
  EXPECT_TRUE(result.errors.empty());
  // While busy: the ordinary reader's bytes only.
  EXPECT_EQ(seenWhileBusy, std::vector<std::string>(kProbes, "B:p"));
  // Once idle: the idle reader's bytes and its end, and the ordinary
  // reader's end.
  ASSERT_EQ(result.items.size(), kProbes + 3);
  std::vector<std::string> after(result.items.begin() + kProbes, result.items.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"B:ctl", "EOF", "EOF"}));
}

// A reader slower than the putter: the writer takes no more blocks than one
// largest write ahead, so the putter is held back instead of the blocks
// piling up in the writer's memory.
TEST(StrellHandleWriter, ASlowReaderHoldsThePutterBack) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  constexpr size_t kBlock = 256 << 10;
  std::atomic<bool> stop{false};
  std::atomic<size_t> readTotal{0};
  std::thread reader([&] {
    std::string buf(16 << 10, '\0');
    while (!stop) {
      const ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      readTotal += static_cast<size_t>(n);
      usleep(2000);
    }
  });
  int passed = 0;
  Outcome out = RunWriter(plat::FileObject::Insert(NonBlocking(fds[1])), [&](IoRoot& self) {
    // For about 150 ms, blocks are put whenever there is room (at most 60).
    for (int i = 0; i < 150 && passed < 60; ++i) {
      while (passed < 60 && self.GetController()->CanPut(&self.bytesOut)) {
        self.PutQuantum(self.bytesOut, MakeBytes(std::string(kBlock, 'm')));
        ++passed;
      }
      self.GetController()->AddTimerIn(1, TimerType::Hard);
      self.GetController()->WaitInPort(nullptr, 0);
    }
    self.PutQuantum(self.abortOut, RefPtr<QtAbort>(new QtAbort));
  });
  stop = true;
  // The writer's handle is closed with it: the reader sees the end.
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(out.errors.empty());
  // What the reader took and the pipe holds, plus the in-port's three
  // blocks and one block beyond a largest write in the writer.
  const size_t bound = (readTotal + (64 << 10)) / kBlock + 1 + 3 + 2;
  EXPECT_LE(static_cast<size_t>(passed), bound) << "read " << readTotal;
  EXPECT_GE(passed, 3);
}

// Frames over real pipes: another process writes a framed stream in
// one-byte pieces; handle reader, demultiplexer, multiplexer and handle
// writer carry it to a second pipe, which must see the same bytes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "framework/QuantumRegistry.h"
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

// A child process that writes the bytes one write() at a time, pausing
// between the first ones so that they arrive as separate reads.
pid_t SpawnSlowWriter(int fd, const std::string& bytes, const int* closeInChild, int nClose) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (int i = 0; i < nClose; ++i) close(closeInChild[i]);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (write(fd, &bytes[i], 1) != 1) _exit(1);
    if (i < 300) usleep(100);
  }
  _exit(0);
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

struct PipeRun {
  std::string output;
  Collected got;
  int childStatus = -1;
};

// reader -> demux -> mux -> writer, with the child writing the input pipe.
PipeRun RunPipes(const std::string& input, uint64_t readerBuffer) {
  QuantumRegistry reg;
  RegisterQuantumClasses<QtBytes, QtStr>(reg);
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int closeInChild[3] = {in[0], out[0], out[1]};
  const pid_t child = SpawnSlowWriter(in[1], input, closeInChild, 3);
  close(in[1]);
  HANDLE readEnd = plat::FileObject::Insert(NonBlocking(in[0]));
  HANDLE writeEnd = plat::FileObject::Insert(NonBlocking(out[1]));
  PipeRun run;
  std::thread collector([&] { run.output = ReadAll(out[0]); });

  StrellCtlST ctl;
  Harness* h = new Harness(
      [&](Harness& self) {
        StrellHandleReader* r = new StrellHandleReader(readerBuffer);
        TestDemux* d = new TestDemux(0xFFFFFFFF);
        TestMux* m = new TestMux(0, 0);
        StrellHandleWriter* w = new StrellHandleWriter(0x4000, 0x8000);
        StrellLinks links;
        links.Add(&r->m_dataOut, &d->m_bytesIn);
        links.Add(&r->m_eofOut, &d->m_eofIn);
        links.Add(&d->bytesOut, &m->bytesIn);
        links.Add(&d->strOut, &m->strIn);
        links.Add(&d->m_eofOut, &m->m_eofIn);
        links.Add(&m->m_framesOut, &w->m_bytesIn);
        links.Add(&m->m_eofOut, &w->m_eofIn);
        self.Child(u"writer", w, links);
        self.Child(u"mux", m);
        self.Child(u"demux", d);
        self.Child(u"reader", r);
        self.GetController()->Deliver(&r->m_handleIn, RefPtr<Quantum>(QtHandle::Create(readEnd).Get()));
        self.GetController()->Deliver(&w->m_handleIn, RefPtr<Quantum>(QtHandle::Create(writeEnd).Get()));
      },
      run.got);
  ctl.AddComponent(OwnPtr<StrellComponent>(h), u"root");
  ctl.Run();
  collector.join();
  close(out[0]);
  waitpid(child, &run.childStatus, 0);
  return run;
}

std::string SampleStream() {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += Frame(RefPtr<Quantum>(MakeBytes(std::string(static_cast<size_t>(i * 7), char('a' + i % 26))).Get()));
    s += Frame(RefPtr<Quantum>(new QtStr(SeqPtr<WCHAR>(u"text \u00e9\u4e2d \U0001F600"))));
  }
  s += Frame(RefPtr<Quantum>(MakeBytes(std::string(70000, 'z')).Get()));
  return s;
}

}  // namespace

TEST(FramedPipe, OneBytePiecesArriveWholeAndAreReencodedByteIdentical) {
  const std::string input = SampleStream();
  // A reader buffer of 0 reads one byte at a time; 32 KiB takes what is there.
  for (uint64_t buffer : {uint64_t(0), uint64_t(0x8000)}) {
    PipeRun run = RunPipes(input, buffer);
    EXPECT_TRUE(run.got.errors.empty()) << ErrorText(run.got.errors.front());
    EXPECT_EQ(run.childStatus, 0);
    ASSERT_EQ(run.output.size(), input.size());
    EXPECT_TRUE(run.output == input);
  }
}

TEST(FramedPipe, TruncatedFrameIsPrematureEod) {
  const std::string whole = Frame(RefPtr<Quantum>(MakeBytes("abcdef").Get()));
  PipeRun run = RunPipes(whole + whole.substr(0, whole.size() - 1), 0x8000);
  ASSERT_EQ(run.got.errors.size(), 1u);
  EXPECT_EQ(run.got.errors[0]->m_code, 3u);
  EXPECT_EQ(Narrow(run.got.errors[0]->m_component->AsSeq()), "root/demux");
  // The complete frame went through; the writer got no end of stream and
  // ended when its feeders were gone.
  EXPECT_EQ(run.output, whole);
}

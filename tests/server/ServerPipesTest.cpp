// The server pipes in the process: readers, demultiplexers, multiplexers
// and writers between real pipes and a front end's ports.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/EncodeContext.h"
#include "framework/StrellCtlST.h"
#include "link/RegisterLinkQuanta.h"
#include "platform/File.h"
#include "server/ServerPipes.h"
#include "server/StaticRegistration.h"
#include "tests/framework/CodecTestUtil.h"
#include "tests/server/ProcessHarness.h"

using namespace proctest;

namespace {

// The front end's side of the pipes, run by a script.
class PipeFrontEnd : public StrellComponent {
 public:
  // The four error ports are missing from this list on purpose of type: they are TypedInPort,
  // default-constructed without an owner, while each Auto port takes this component in its
  // constructor.
  PipeFrontEnd(const ServerPipeHandles& h, std::function<void(PipeFrontEnd&)> script)
      : m_handles(h),
        m_script(std::move(script)),
        ctrlEof(this),
        passwdReply(this),
        kro(this),
        sftp(this),
        scp(this),
        quillos(this),
        execs(this),
        agentFwd(this),
        inEof(this),
        inBytes(this),
        inStdEof(this),
        windowChange(this),
        ctrlEvent(this),
        outEof(this),
        outBytes(this),
        outStdErr(this),
        outStdEof(this),
        outExitCode(this),
        errEof(this),
        errLog(this),
        errUpload(this),
        errPasswd(this) {}

  void SetUpChildren() override {
    // Filled by position. ctrlEof and inEof have the same type, as do the four error ports, so the
    // compiler cannot notice two of them changing places; keep this order in step with
    // ServerPipePorts.
    const ServerPipePorts p{&ctrlEof,   &passwdReply, &kro,        &sftp,        &scp,        &quillos,
                            &execs,     &agentFwd,    &inEof,      &inBytes,     &inStdEof,   &windowChange,
                            &ctrlEvent, &outEof,      &outBytes,   &outStdErr,   &outStdEof,  &outExitCode,
                            &errEof,    &errLog,      &errUpload,  &errPasswd,   &ctrlError,  &inputError,
                            &outputError, &logError};
    SetUpServerPipes(*this, p, m_handles);
  }
  // The script runs inside the controller's Run, so whatever a test's lambda captures by reference
  // must live until that call returns.
  void Run() override { m_script(*this); }

  // The next quantum on any of the ports, as a short text.
  std::string Next(std::vector<InPort*> ports) {
    // The index of the port is not passed on, so the text tells only what arrived. A QtEof from
    // ctrlEof and one from inEof read the same, and a test that must tell them apart has to wait
    // on separate lists of ports.
    uint64_t index = 0;
    RefPtr<Quantum> q = GetController()->WaitQuantum(ports.data(), ports.size(), &index);
    if (QtBytes* b = q.DynCast<QtBytes>()) {
      const SeqPtr<unsigned char> d = b->GetData();
      // Built with an explicit size, so zero bytes in the data are kept and an empty quantum gives
      // "bytes " with nothing behind it.
      return "bytes " + std::string(reinterpret_cast<const char*>(d.data()), d.size());
    }
    // An error is given with its description, because the tests search that text; any other
    // quantum is reduced to its type name.
    if (QtError* e = q.DynCast<QtError>()) return "error " + Narrow(e->m_desc->AsSeq());
    return std::string(q->GetTypeId().data(), q->GetTypeId().size());
  }
  // Wraps the plain pointer in a reference of its own. Callers pass either a fresh object, which
  // they must not delete, or the Get() of a RefPtr they still hold.
  void Put(OutPort& port, Quantum* q) { PutQuantum(port, RefPtr<Quantum>(q)); }

  ServerPipeHandles m_handles;
  std::function<void(PipeFrontEnd&)> m_script;
  AutoInPort<QtEof> ctrlEof;
  AutoInPort<QtSubsysPasswdReply> passwdReply;
  AutoInPort<QtSubsysKro> kro;
  AutoInPort<QtSubsysSftp> sftp;
  AutoInPort<QtSubsysScp> scp;
  AutoInPort<QtSubsysQuillos> quillos;
  AutoInPort<QtSubsysExecs> execs;
  AutoInPort<QtSubsysAgentFwd> agentFwd;
  AutoInPort<QtEof> inEof;
  AutoInPort<QtBytes> inBytes;
  AutoInPort<QtSubsysStdEof> inStdEof;
  AutoInPort<QtSubsysWindowChange> windowChange;
  AutoInPort<QtSubsysCtrlEvent> ctrlEvent;
  AutoOutPort<QtEof> outEof;
  AutoOutPort<QtBytes> outBytes;
  AutoOutPort<QtSubsysStdErr> outStdErr;
  AutoOutPort<QtSubsysStdEof> outStdEof;
  AutoOutPort<QtExitCode> outExitCode;
  AutoOutPort<QtEof> errEof;
  AutoOutPort<QtSubsysLog> errLog;
  AutoOutPort<QtSubsysUpload> errUpload;
  AutoOutPort<QtSubsysPasswd> errPasswd;
  // Nothing is put on these by the script; they are handed to SetUpServerPipes and the tests read
  // from them how a pipe failed.
  TypedInPort<QtError> ctrlError;
  TypedInPort<QtError> inputError;
  TypedInPort<QtError> outputError;
  TypedInPort<QtError> logError;
};

// A pipe whose one end is a handle of the platform layer (non-blocking, as
// every pipe there is) and whose other end the test uses with plain calls.
struct TestPipe {
  HANDLE handle = nullptr;
  int testFd = -1;
  // processReads: the handle is the read end.
  explicit TestPipe(bool processReads) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int mine = processReads ? fds[0] : fds[1];
    testFd = processReads ? fds[1] : fds[0];
    // Only the handle's end is made non-blocking. The test's end stays blocking, which ReadAll and
    // WriteAll rely on: a read there waits for data instead of failing at once.
    fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
    handle = plat::FileObject::Insert(mine);
  }
  // Both ends may already be closed by the test. That is harmless, since CloseProcessEnd leaves a
  // null handle and CloseFd leaves -1.
  ~TestPipe() {
    CloseProcessEnd();
    CloseFd(testFd);
  }
  // Can be called repeatedly. For an output pipe this closes the write end, without which a reader
  // on testFd never sees the end of the stream.
  void CloseProcessEnd() {
    if (handle) CloseHandle(handle);
    handle = nullptr;
  }
};

// Owns all the ends; Handles() only lends the handle values, so a Pipes object must outlive the
// run that uses them. The flags are seen from the process: it reads ctrl and in, and writes out
// and err.
struct Pipes {
  TestPipe ctrl{true}, in{true}, out{false}, err{false};
  ServerPipeHandles Handles() const { return {ctrl.handle, in.handle, out.handle, err.handle}; }
};

// Encodes the quantum's content alone; Frame puts the size and type name in front of it.
std::string Body(const QuantumS& q) {
  datavect<unsigned char> v;
  BvectEncodeContext ctx(&v);
  EXPECT_TRUE(q.Encode(ctx).ok);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// The body of a QtBytes written by hand, as a big-endian length and then the bytes: "ab" becomes
// 00 00 00 02 61 62. Comparing with it checks the encoder against something other than itself.
std::string BytesBody(const std::string& s) {
  std::string b;
  PutWord32(b, static_cast<uint32_t>(s.size()));
  return b + s;
}

// The controller owns the front end and both are gone on return, while the pipes stay with the
// caller, who can then close the write ends and read what was written.
void RunFrontEnd(const Pipes& pipes, std::function<void(PipeFrontEnd&)> script) {
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new PipeFrontEnd(pipes.Handles(), std::move(script))), u"frontEnd");
  ctl.Run();
}

// Returns only at end of file or on a read error, so every write end must be closed first or by
// another thread, or this blocks for good.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Expects one write to take everything. The assertion leaves only this helper, not the calling
// test, which goes on with the failure recorded.
void WriteAll(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }

TEST(ServerPipes, ReadingPipesDeliverEachMessageToItsPort) {
  StaticRegistration startup({RegisterLinkQuanta});
  Pipes pipes;
  QtSubsysKro kro;
  kro.m_kroParams = RefPtr<QtNameValueTree>(new QtNameValueTree);
  // A registered type the control pipe has no port for is skipped; two
  // frames in one write and one frame over several writes read alike.
  WriteAll(pipes.ctrl.testFd, Frame("QtSubsysStdEof", Body(QtSubsysStdEof())) + Frame("QtSubsysKro", Body(kro)));
  // Closing after the last frame is what produces the QtEof expected behind QtSubsysKro.
  CloseFd(pipes.ctrl.testFd);
  // The first frame is 4 + 4 + 7 + 6 = 21 bytes and the empty one 19, because an empty QtBytes
  // still carries its length word. The empty one must arrive as a quantum, not vanish.
  const std::string input = Frame("QtBytes", BytesBody("ab")) + Frame("QtBytes", BytesBody("")) +
                            Frame("QtSubsysStdEof", Body(QtSubsysStdEof()));
  // One byte per write with a pause between, so the reader meets frames cut anywhere, even inside
  // the size word. It has to run beside the front end, which is waiting for these bytes.
  std::thread writer([&] {
    for (char c : input) {
      WriteAll(pipes.in.testFd, std::string(1, c));
      usleep(200);
    }
    CloseFd(pipes.in.testFd);
  });
  std::vector<std::string> ctrlSeen, inSeen;
  RunFrontEnd(pipes, [&](PipeFrontEnd& fe) {
    // Two rounds are enough for two frames and the end, as the skipped QtSubsysStdEof yields
    // nothing. The error port is in the list so that a failure shows up as text instead of a wait
    // without end.
    for (int i = 0; i < 2; ++i) ctrlSeen.push_back(fe.Next({&fe.kro, &fe.ctrlEof, &fe.ctrlError}));
    for (int i = 0; i < 4; ++i) inSeen.push_back(fe.Next({&fe.inBytes, &fe.inStdEof, &fe.inEof, &fe.inputError}));
    fe.Put(fe.outEof, new QtEof);
    fe.Put(fe.errEof, new QtEof);
  });
  writer.join();
  EXPECT_EQ(ctrlSeen, (std::vector<std::string>{"QtSubsysKro", "QtEof"}));
  EXPECT_EQ(inSeen, (std::vector<std::string>{"bytes ab", "bytes ", "QtSubsysStdEof", "QtEof"}));
}

TEST(ServerPipes, UnknownTypesAreSkippedAndBadBodiesEndThePipe) {
  StaticRegistration startup({RegisterLinkQuanta});
  Pipes pipes;
  // A type that no port takes is skipped (registered or not); a body that
  // does not decode ends the control pipe with an error on its port.
  WriteAll(pipes.ctrl.testFd, Frame("QtNoSuchMessage", "xyz") + Frame("QtSubsysSftp", Body(QtSubsysSftp())) +
                                  Frame("QtSubsysKro", std::string("\x00\x00\x00\x09", 4)));
  CloseFd(pipes.ctrl.testFd);
  CloseFd(pipes.in.testFd);
  std::vector<std::string> seen;
  RunFrontEnd(pipes, [&](PipeFrontEnd& fe) {
    // Three frames give two results: the unknown type gives none, QtSubsysSftp its name, and the
    // four-byte QtSubsysKro body an error. Listing ctrlEof as well makes a plain end in place of
    // the error visible.
    for (int i = 0; i < 2; ++i) seen.push_back(fe.Next({&fe.kro, &fe.sftp, &fe.ctrlEof, &fe.ctrlError}));
    fe.Put(fe.outEof, new QtEof);
    fe.Put(fe.errEof, new QtEof);
  });
  // Fatal, because the lines below index into seen.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "QtSubsysSftp");
  EXPECT_NE(seen[1].find("error StrellDeMultiplexer: Error decoding quantum in Quantum::Decode()"), std::string::npos)
      << seen[1];
}

TEST(ServerPipes, WritingPipesKeepTheOrderOfPuttingAcrossPorts) {
  StaticRegistration startup({RegisterLinkQuanta});
  Pipes pipes;
  CloseFd(pipes.ctrl.testFd);
  CloseFd(pipes.in.testFd);
  RunFrontEnd(pipes, [&](PipeFrontEnd& fe) {
    RefPtr<QtBytes> text(new QtBytes);
    text->GetWritable().append(reinterpret_cast<const unsigned char*>("oops"), 4);
    fe.Put(fe.outStdErr, new QtSubsysStdErr(text));
    RefPtr<QtBytes> data(new QtBytes);
    data->GetWritable().append(reinterpret_cast<const unsigned char*>("data"), 4);
    fe.Put(fe.outBytes, data.Get());
    fe.Put(fe.outStdEof, new QtSubsysStdEof);
    fe.Put(fe.outExitCode, new QtExitCode(3));
    fe.Put(fe.outEof, new QtEof);
    // Held by a plain pointer only until Put takes it over.
    QtSubsysLog* log = new QtSubsysLog;
    log->m_code = 460232;
    fe.Put(fe.errLog, log);
    fe.Put(fe.errEof, new QtEof);
    // Until the writers have ended.
    StrellCtlST* ctl = fe.GetController();
    InPort* errors[] = {&fe.outputError, &fe.logError};
    // A writer that ends cleanly leaves no quantum on its error port, so the loop goes by the
    // links and not by what GetQuantum returns.
    while (ctl->IsLinked(errors[0]) || ctl->IsLinked(errors[1])) {
      ctl->AddExitChild();
      ctl->WaitInPort(errors, 2);
      ctl->GetQuantum(errors, 2);
    }
  });
  // ReadAll needs the write ends closed. Reading only after the run works because these few frames
  // fit in the pipe's buffer; larger output needs a reader running alongside, as in the client
  // stream test.
  pipes.out.CloseProcessEnd();
  pipes.err.CloseProcessEnd();
  std::vector<RawFrame> out, err;
  ASSERT_TRUE(SplitFrames(ReadAll(pipes.out.testFd), out));
  ASSERT_TRUE(SplitFrames(ReadAll(pipes.err.testFd), err));
  std::vector<std::string> types;
  for (const RawFrame& f : out) types.push_back(f.type);
  EXPECT_EQ(types, (std::vector<std::string>{"QtSubsysStdErr", "QtBytes", "QtSubsysStdEof", "QtExitCode"}));
  EXPECT_EQ(out[1].body, BytesBody("data"));
  // Two big-endian words, 4 and then the exit code 3. The size 8 is given because the literal
  // would otherwise end at its first zero byte.
  EXPECT_EQ(out[3].body, std::string("\x00\x00\x00\x04\x00\x00\x00\x03", 8));
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].type, "QtSubsysLog");
}

TEST(ServerPipes, ServerClosingStandardOutputIsAWriteErrorOnTheOutputPort) {
  StaticRegistration startup({RegisterLinkQuanta});
  Pipes pipes;
  CloseFd(pipes.ctrl.testFd);
  CloseFd(pipes.in.testFd);
  // With the read end closed before the run, the very first write fails.
  CloseFd(pipes.out.testFd);
  std::string seen;
  RunFrontEnd(pipes, [&](PipeFrontEnd& fe) {
    RefPtr<QtBytes> data(new QtBytes);
    data->GetWritable().append(reinterpret_cast<const unsigned char*>("data"), 4);
    fe.Put(fe.outBytes, data.Get());
    // Waiting here keeps the script alive until the writer has tried and failed. No QtEof is put
    // on outEof in this test; the error is what ends that pipe.
    seen = fe.Next({&fe.outputError});
    fe.Put(fe.errEof, new QtEof);
  });
  EXPECT_NE(seen.find("StrellHandleWriter: Error writing data"), std::string::npos) << seen;
}

// Waits until the output and log writers have ended; true when either
// reported an error.
int AwaitWriters(PipeFrontEnd& fe) {
  StrellCtlST* ctl = fe.GetController();
  InPort* errors[] = {&fe.outputError, &fe.logError};
  // Counts the errors of both ports together, so zero serves as false and a caller can also demand
  // an exact number.
  int count = 0;
  while (ctl->IsLinked(errors[0]) || ctl->IsLinked(errors[1])) {
    ctl->AddExitChild();
    ctl->WaitInPort(errors, 2);
    while (ctl->GetQuantum(errors, 2)) ++count;
  }
  return count;
}

// The client's output as the relay would take it, over a test pipe.
struct FakeClientOutput : ClientOutput {
  // Not owned, and must be set before the run, since OutputEnded uses it without a check.
  TestPipe* out = nullptr;
  std::string errors;
  std::vector<uint32_t> exitCodes;
  // Counters and not flags, so that a second call of either would fail the tests.
  int ended = 0, gone = 0;
  int OutputFd() const override { return -1; }
  void WriteError(const unsigned char* data, size_t size) override {
    errors.append(reinterpret_cast<const char*>(data), size);
  }
  void ExitCode(uint32_t code) override { exitCodes.push_back(code); }
  void OutputEnded() override {
    ++ended;
    // Closing the write end here lets the thread in ReadAll finish; if OutputEnded were never
    // called, joining that thread would hang.
    out->CloseProcessEnd();
  }
  void ClientGone() override { ++gone; }
};

// The client's own streams: its bytes arrive as they were sent and their
// end is the end of its data; what the front end sends goes out without
// frames, error text and exit code to the relay, and the output ends
// behind the last byte.
TEST(ServerPipes, TheClientsOwnStreamsCarryItsBytesAsTheyAre) {
  StaticRegistration startup({RegisterLinkQuanta});
  Pipes pipes;
  FakeClientOutput client;
  client.out = &pipes.out;
  CloseFd(pipes.ctrl.testFd);
  // Seven bytes that begin like a size word of 5, which is too small for any frame. They come
  // through intact only if the input is not cut into frames.
  WriteAll(pipes.in.testFd, std::string("\0\0\0\5raw", 7));
  CloseFd(pipes.in.testFd);
  ServerPipeHandles h = pipes.Handles();
  // With this set, the end of the input shows as QtSubsysStdEof, where a framed pipe gives QtEof.
  h.clientInput = true;
  h.clientOutput = &client;
  std::vector<std::string> inSeen;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new PipeFrontEnd(h, [&](PipeFrontEnd& fe) {
                     for (int i = 0; i < 2; ++i) inSeen.push_back(fe.Next({&fe.inBytes, &fe.inStdEof, &fe.inputError}));
                     RefPtr<QtBytes> text(new QtBytes);
                     text->GetWritable().append(reinterpret_cast<const unsigned char*>("oops"), 4);
                     fe.Put(fe.outStdErr, new QtSubsysStdErr(text));
                     // More than a pipe holds by default on Linux (65536 bytes), so the writer
                     // must cope with partial writes and go on once the reader has made room.
                     std::string big(300000, 'x');
                     RefPtr<QtBytes> data(new QtBytes);
                     data->GetWritable().append(reinterpret_cast<const unsigned char*>(big.data()), big.size());
                     fe.Put(fe.outBytes, data.Get());
                     fe.Put(fe.outExitCode, new QtExitCode(3));
                     fe.Put(fe.outStdEof, new QtSubsysStdEof);
                     fe.Put(fe.outEof, new QtEof);
                     fe.Put(fe.errEof, new QtEof);
                     EXPECT_FALSE(AwaitWriters(fe));
                   })),
                   u"frontEnd");
  std::string out;
  // Started before Run, because the writer cannot get rid of all the data unless someone drains
  // the pipe meanwhile.
  std::thread reader([&] { out = ReadAll(pipes.out.testFd); });
  ctl.Run();
  reader.join();
  // 13 is the six characters of "bytes " plus the seven bytes sent, zeros included.
  EXPECT_EQ(inSeen, (std::vector<std::string>{std::string("bytes \0\0\0\5raw", 13), "QtSubsysStdEof"}));
  EXPECT_EQ(out, std::string(300000, 'x'));
  EXPECT_EQ(client.errors, "oops");
  EXPECT_EQ(client.exitCodes, std::vector<uint32_t>{3});
  // One end, although both QtSubsysStdEof and QtEof were put.
  EXPECT_EQ(client.ended, 1);
  EXPECT_EQ(client.gone, 0);
}

// A client that takes no more output is told once, the front end hears of
// it once as an error of the output pipe (so that it stops serving), and
// the client's output still ends.
TEST(ServerPipes, AClientThatTakesNoMoreOutputIsGoneAndTheFrontEndHearsOfIt) {
  StaticRegistration startup({RegisterLinkQuanta});
  Pipes pipes;
  FakeClientOutput client;
  client.out = &pipes.out;
  CloseFd(pipes.ctrl.testFd);
  CloseFd(pipes.in.testFd);
  CloseFd(pipes.out.testFd);
  ServerPipeHandles h = pipes.Handles();
  h.clientInput = true;
  h.clientOutput = &client;
  int outputErrors = 0;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new PipeFrontEnd(h, [&](PipeFrontEnd& fe) {
                     StrellCtlST* c = fe.GetController();
                     // The first write already fails; the later rounds put data on an output known
                     // to be broken, to show that neither the client nor the front end is told
                     // again.
                     for (int i = 0; i < 3; ++i) {
                       RefPtr<QtBytes> data(new QtBytes);
                       data->GetWritable().append(reinterpret_cast<const unsigned char*>("data"), 4);
                       fe.Put(fe.outBytes, data.Get());
                       c->AddTimerIn(50, TimerType::Hard);
                       // Waits on no port at all, so the timer set just before ends the wait, and
                       // the writer gets its turn between two puts.
                       c->WaitInPort(nullptr, 0);
                     }
                     fe.Put(fe.outStdEof, new QtSubsysStdEof);
                     fe.Put(fe.outEof, new QtEof);
                     fe.Put(fe.errEof, new QtEof);
                     outputErrors = AwaitWriters(fe);
                   })),
                   u"frontEnd");
  ctl.Run();
  // The exact count matters here: two would mean that a later put was reported as well.
  EXPECT_EQ(outputErrors, 1);
  EXPECT_EQ(client.gone, 1);
  EXPECT_EQ(client.ended, 1);
}

}  // namespace

// The SFTP channel and client components under a stand-in for the SSH
// connection that relays the channel to a real SFTP server process: an
// OpenSSH sftp-server (version 3), kro-host's own server (version 6) and a
// scripted python3 server for what real servers rarely do. The test thread
// plays the provider through the blocking session interface.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sftp/SftpVendorDomain.h"
#include "sftp/messages/QtSftpBlock.h"
#include "sftp/messages/QtSftpExtended.h"
#include "sftp/messages/QtSftpRead.h"
#include "sftp/messages/QtSftpReadDir.h"
#include "sftp/messages/QtSftpStat.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/client/StrellSftpClient.h"
#include "ssh/client/StrellSftpClientStarter.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/client/SftpRelay.h"
#include "tests/net/PeerMissing.h"

using namespace relaytest;
using namespace SshClient::Sftp;

namespace {

const char* kSftpServer = "/usr/lib/openssh/sftp-server";
const std::string kScript = std::string(KRO_SOURCE_DIR) + "/tests/ssh/client/scripted_sftp_server.py";
const std::string kHost = std::string(KRO_BINARY_DIR) + "/kro-host";

RefPtr<QtStr> W(const std::string& s) {
  basic_ncstring<WCHAR> w;
  Utf8ToUtf16(SeqPtr<char>(s.data(), s.size()), w);
  return RefPtr<QtStr>(new QtStr(w.AsSeq()));
}

std::string N(const QtStr* s) { return s ? Utf8(s->AsSeq()) : std::string(); }

RefPtr<DoneEvent<Stat>> StatOp(const std::string& path) {
  RefPtr<DoneEvent<Stat>> op(new DoneEvent<Stat>);
  op->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(W(path), 0)));
  return op;
}

bool WaitOp(const Op& op, HANDLE h, int ms = 20000) {
  return WaitForSingleObjectT(h, DWORD(ms)) == WAIT_OBJECT_0 && op.IsComplete();
}

uint32_t StatusOf(Status& op) {
  RefPtr<QtSftpStatus> s = op.GetStatus();
  return s ? uint32_t(s->m_statusCode) : 0xFFFFFFFFu;
}

std::string StatusText(Status& op) {
  RefPtr<QtSftpStatus> s = op.GetStatus();
  return s ? N(s->m_errMsgUnsanitized.Get()) : std::string();
}

// One connection thread with the relay, and a session started on it.
struct Client {
  explicit Client(std::function<std::vector<std::string>(const std::string&, const std::string&)> program,
                  const std::string& serverVersion = "SSH-2.0-OpenSSH_9.2p1 Debian-2", uint32_t flags = 0,
                  std::function<void(RelayScript&)> setup = {}, const std::string& command = "")
      : s(std::make_shared<RelayScript>()) {
    s->program = std::move(program);
    s->serverVersion = serverVersion;
    if (setup) setup(*s);
    thread.reset(new RelayThread(s));
    session = RefPtr<Session>(new Session);
    session->Start(thread->Starter(), command.empty() ? RefPtr<QtStr>() : W(command), flags);
  }
  ~Client() { End(); }

  // The state once it is at least `atLeast`, or the last one seen when
  // the time runs out.
  int32_t WaitState(int32_t atLeast, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int32_t st = session->GetState(true);
      if (st >= atLeast) return st;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return st;
      WaitForSingleObjectT(session->GetCallbacksEvent(), DWORD(left.count()));
    }
  }

  // Ends the session (the client closes the channel) and the thread.
  void End() {
    session.Reset();
    if (thread) thread->Join();
  }

  std::shared_ptr<RelayScript> s;
  std::unique_ptr<RelayThread> thread;
  RefPtr<Session> session;
};

auto Program(std::vector<std::string> argv) {
  return [argv](const std::string& request, const std::string& text) {
    return request == "subsystem" && text == "sftp" ? argv : std::vector<std::string>();
  };
}

auto Script(const std::string& c, const std::string& arg = "") {
  std::vector<std::string> argv = {"/usr/bin/python3", kScript, c};
  if (!arg.empty()) argv.push_back(arg);
  return Program(argv);
}

std::vector<std::string> Extensions(const SftpSessionInfo& info) {
  std::vector<std::string> out;
  for (const auto& e : info.m_extensions) out.push_back(std::string(e.data(), e.size()));
  return out;
}

// Sends n STATs of "/x" and waits (up to a second) until their bytes
// have reached the server.
std::vector<RefPtr<DoneEvent<Stat>>> SendStats(Client& c, int n) {
  std::vector<RefPtr<DoneEvent<Stat>>> ops;
  for (int i = 0; i < n; ++i) {
    ops.push_back(StatOp("/x"));
    c.session->Send(RefPtr<Op>(ops.back().Get()));
  }
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> g(c.s->mutex);
      if (c.s->bytesToChild > uint64_t(n) * 13) break;
    }
    usleep(10000);
  }
  return ops;
}

}  // namespace

TEST(StrellSftpClient, ReplyCheckTables) {
  struct Row {
    uint32_t request, reply, result;
  } rows[] = {
      {1, 2, 0},    {3, 2, 1},     {5, 101, 0},   {200, 101, 0}, {3, 102, 0},   {11, 102, 0},  {200, 102, 0},
      {5, 102, 1},  {5, 103, 0},   {200, 103, 0}, {17, 103, 1},  {12, 104, 0},  {16, 104, 0},  {19, 104, 0},
      {200, 104, 0}, {17, 104, 1}, {7, 105, 0},   {8, 105, 0},   {17, 105, 0},  {200, 105, 0}, {5, 105, 1},
      {200, 201, 0}, {17, 201, 1}, {5, 3, 2},     {5, 106, 2},   {5, 200, 2},   {200, 0, 2},
  };
  for (const Row& r : rows) EXPECT_EQ(CheckSftpReplyType(r.request, r.reply), r.result) << r.request << "/" << r.reply;
  struct Ext {
    const char* name;
    uint32_t reply, result;
  } ext[] = {
      {"home-directory", 104, 0},       {"home-directory", 105, 1},        {"vendor-thing@example.com", 105, 0},
      {"check-file-handle", 201, 0},    {"check-file-name", 201, 0},       {"space-available", 201, 0},
      {"statvfs@openssh.com", 201, 0},  {"fstatvfs@openssh.com", 201, 0},  {"copy-file", 201, 1},
      {"posix-rename@openssh.com", 101, 0}, {"text-seek", 103, 1},         {"fsync@openssh.com", 102, 1},
      {"hardlink@openssh.com", 104, 1}, {"copy-data", 101, 0},             {"Home-Directory", 104, 0},
  };
  for (const Ext& e : ext)
    EXPECT_EQ(CheckSftpExtendedReply(SeqPtr<char>(e.name), e.reply), e.result) << e.name << "/" << e.reply;
}

TEST(StrellSftpClient, MaxPacketFromSupported2) {
  auto data = [](uint32_t m, size_t size = 20) {
    std::string d(16, '\0');
    d += std::string{char(m >> 24), char(m >> 16), char(m >> 8), char(m)};
    d.resize(size, '\0');
    return d;
  };
  struct Row {
    uint32_t maxRead;
    size_t size;
    uint32_t expected;
  } rows[] = {
      {0, 20, 4194304},           {8388608, 20, 9437184},        {0xFFFFFFFF, 20, 104857600},
      {104857600, 20, 104857600}, {103809024, 20, 104857600},    {103809023, 20, 104857599},
      {3145728, 20, 4194304},     {3145729, 20, 4194305},        {8388608, 19, 1234},
  };
  for (const Row& r : rows) {
    const std::string d = data(r.maxRead, r.size);
    EXPECT_EQ(StrellSftpChannel::MaxPacketFromSupported2(
                  SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(d.data()), d.size()), 1234),
              r.expected)
        << r.maxRead << "/" << r.size;
  }
}

// OpenSSH's sftp-server answers INIT 6 with version 3; its VERSION gives the
// default sizes and its extensions; 200 pipelined requests complete.
TEST(StrellSftpClient, OpenSshSftpServerVersion3) {
  if (access(kSftpServer, X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  const std::string dir = ::testing::TempDir() + "/sftp-relay-v3";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/present") << "x";
  Client c(Program({kSftpServer}));
  ASSERT_EQ(c.WaitState(4), 4);
  EXPECT_EQ(c.s->initVersion, 6);
  EXPECT_EQ(c.session->GetVersion(), 3);
  {
    const Session::CallbacksImpl& info = c.session->GetCallbacks().GetRef();
    CsLock lock(info.m_lock);
    EXPECT_EQ(info.m_newlineKind, 4);
    EXPECT_EQ(std::string(info.m_newline.c_str()), "\r\n");
    EXPECT_EQ(info.m_maxReadSize, 32768u);
    EXPECT_EQ(info.m_maxWriteSize, 32768u);
    EXPECT_EQ(info.m_requiredAlignment, 4096u);
    EXPECT_EQ(info.m_ioSize, 32768u);
    const std::vector<std::string> ext = Extensions(info);
    for (const char* e : {"posix-rename@openssh.com", "statvfs@openssh.com", "fstatvfs@openssh.com",
                          "hardlink@openssh.com", "fsync@openssh.com"})
      EXPECT_NE(std::find(ext.begin(), ext.end(), e), ext.end()) << e;
  }
  std::vector<RefPtr<DoneEvent<Stat>>> ops;
  for (int i = 0; i < 200; ++i) {
    ops.push_back(StatOp(dir + (i % 2 ? "/present" : "/absent")));
    c.session->Send(RefPtr<Op>(ops.back().Get()));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WaitOp(ops[i].GetRef(), ops[i]->GetEventHandle())) << i;
    if (i % 2) {
      ASSERT_TRUE(ops[i]->GetAttrs()) << i;
    } else {
      EXPECT_EQ(StatusOf(ops[i].GetRef()), 2u) << i;
    }
  }
  // BLOCK does not exist in version 3: answered here with 8, nothing sent.
  const uint64_t sent = [&] {
    std::lock_guard<std::mutex> g(c.s->mutex);
    return c.s->bytesToChild;
  }();
  RefPtr<DoneEvent<Block>> block(new DoneEvent<Block>);
  block->SetRequest(RefPtr<QtSftpBlock>(new QtSftpBlock(RefPtr<QtBytes>(new QtBytes), 0, 10, 0)));
  c.session->Send(RefPtr<Op>(block.Get()));
  ASSERT_TRUE(WaitOp(block.GetRef(), block->GetEventHandle()));
  EXPECT_EQ(StatusOf(block.GetRef()), 8u);
  EXPECT_EQ(StatusText(block.GetRef()), "StrellSftpChannel: operation is not supported by the SFTP protocol in use.");
  {
    std::lock_guard<std::mutex> g(c.s->mutex);
    EXPECT_EQ(c.s->bytesToChild, sent);
  }
  RefPtr<Session::Exchange> x = c.session->GetExchange();
  c.End();
  EXPECT_TRUE(c.s->closeFromChannel);
  EXPECT_EQ(c.s->channelError, "");
  CsLock lock(x->m_lock);
  EXPECT_TRUE(x->m_closed);
}

// A command instead of the subsystem: "exec" with its text, and the command's
// standard streams speak SFTP.
TEST(StrellSftpClient, ExecCommandSpeaksSftp) {
  if (access(kSftpServer, X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  const std::string command = std::string(kSftpServer) + " -e";
  Client c(
      [](const std::string& request, const std::string& text) {
        return request == "exec" ? std::vector<std::string>{kSftpServer, "-e"} : std::vector<std::string>();
      },
      "SSH-2.0-OpenSSH_9.2p1 Debian-2", 0, {}, command);
  ASSERT_EQ(c.WaitState(4), 4);
  RefPtr<DoneEvent<Stat>> op = StatOp("/");
  c.session->Send(RefPtr<Op>(op.Get()));
  ASSERT_TRUE(WaitOp(op.GetRef(), op->GetEventHandle()));
  EXPECT_TRUE(op->GetAttrs());
  std::lock_guard<std::mutex> g(c.s->mutex);
  EXPECT_EQ(c.s->request, "exec");
  EXPECT_EQ(c.s->requestText, command);
}

TEST(StrellSftpClient, ModSftpGetsInit3) {
  if (access(kSftpServer, X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  for (auto [line, flags, expected] : {std::tuple<const char*, uint32_t, int>{"SSH-2.0-mod_sftp/1.0.0", 0, 3},
                                       {"SSH-2.0-OpenSSH_9.2p1 Debian-2", 1, 3},
                                       {"SSH-2.0-OpenSSH_9.2p1 Debian-2", 0, 6}}) {
    SCOPED_TRACE(line);
    Client c(Program({kSftpServer}), line, flags);
    ASSERT_EQ(c.WaitState(4), 4);
    EXPECT_EQ(c.s->initVersion, expected);
    EXPECT_EQ(c.session->GetVersion(), 3);
  }
}

// kro-host's server at version 6: the announced newline, its vendor
// extensions under the one vendor domain, max-io and supported2 sizes.
TEST(StrellSftpClient, KroHostVersion6) {
  if (access(kHost.c_str(), X_OK) != 0) KRO_PEER_MISSING("kro-host not built");
  const std::string dir = ::testing::TempDir() + "/sftp-relay-v6";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/present") << "hello";
  Client c(Program({kHost, "--root", dir, "sftp"}), "SSH-2.0-OpenSSH_9.2p1 Debian-2");
  ASSERT_EQ(c.WaitState(4), 4) << c.s->channelError;
  EXPECT_EQ(c.session->GetVersion(), 6);
  {
    const Session::CallbacksImpl& info = c.session->GetCallbacks().GetRef();
    CsLock lock(info.m_lock);
    EXPECT_EQ(info.m_newlineKind, 1);
    EXPECT_EQ(std::string(info.m_newline.c_str()), "\r\n");
    EXPECT_EQ(info.m_maxReadSize, 4194304u);
    EXPECT_EQ(info.m_maxWriteSize, 4194304u);
    EXPECT_EQ(info.m_requiredAlignment, 4096u);
    EXPECT_EQ(info.m_ioSize, 1048576u);
    ASSERT_TRUE(info.m_supported2);
    EXPECT_EQ(info.m_supported2->maxReadSize, 4194304u);
    for (const ncstring& e : {SftpVendorExtensionNameUtf8("attrs"), SftpVendorExtensionNameUtf8("intended-size"),
                              ncstring(SeqPtr<char>("posix-rename@openssh.com")),
                              ncstring(SeqPtr<char>("space-available")), ncstring(SeqPtr<char>("copy-data"))})
      EXPECT_TRUE(info.HasExtension(e.AsSeq())) << e.c_str();
  }
  EXPECT_FALSE(c.session->HasQuirk(2));  // our own server with the attributes extension
  std::vector<RefPtr<DoneEvent<Stat>>> ops;
  for (int i = 0; i < 200; ++i) {
    ops.push_back(StatOp(i % 2 ? "/present" : "/absent"));
    c.session->Send(RefPtr<Op>(ops.back().Get()));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WaitOp(ops[i].GetRef(), ops[i]->GetEventHandle())) << i;
    if (i % 2) {
      RefPtr<QtSftpAttrs> a = ops[i]->GetAttrs();
      ASSERT_TRUE(a) << i << " " << StatusText(ops[i].GetRef());
      EXPECT_EQ(a->m_size, 5u);
    } else {
      EXPECT_EQ(StatusOf(ops[i].GetRef()), 2u) << i;
    }
  }
}

TEST(StrellSftpClient, TextBeforeTheVersion) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  {
    SCOPED_TRACE("banner, then a VERSION split after its third byte");
    Client c(Script("banner-split"));
    ASSERT_EQ(c.WaitState(4), 4) << c.s->channelError;
    CsLock lock(c.session->GetCallbacks()->m_lock);
    ASSERT_TRUE(c.session->GetCallbacks()->m_startedData);
    const SeqPtr<unsigned char> b = c.session->GetCallbacks()->m_startedData->GetData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "Welcome to the test host\r\n");
  }
  {
    SCOPED_TRACE("32768 bytes of text are waited through");
    Client c(Script("banner", "32768"));
    ASSERT_EQ(c.WaitState(4), 4) << c.s->channelError;
    CsLock lock(c.session->GetCallbacks()->m_lock);
    EXPECT_EQ(c.session->GetCallbacks()->m_startedData->GetData().size(), 32768u);
  }
  {
    SCOPED_TRACE("32769 bytes end the channel");
    Client c(Script("banner", "32769"));
    EXPECT_EQ(c.WaitState(5), 5);
    c.End();
    EXPECT_EQ(c.s->channelError, "StrellSftpChannel: pre-SFTP channel data breached maximal size");
  }
}

TEST(StrellSftpClient, StandardErrorKeptUpToAboutFourKilobytes) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  Client c(Script("stderr"));
  EXPECT_EQ(c.WaitState(8), 8);
  SshClient::ErrorInfo e = c.session->GetErrorInfo();
  ASSERT_TRUE(e.GetStdErr());
  // The first block is kept whole (5000 bytes), the later one dropped.
  EXPECT_EQ(e.GetStdErr()->GetData().size(), 5000u);
  EXPECT_EQ(Utf8(e.Describe().AsSeq()).substr(0, 10), "StdErr: EE");
}

TEST(StrellSftpClient, EofBeforeTheRequestIsAnsweredWaitsThreeSeconds) {
  const auto start = std::chrono::steady_clock::now();
  Client c({}, "SSH-2.0-OpenSSH_9.2p1 Debian-2", 0, [](RelayScript& s) { s.silentRequest = true; });
  EXPECT_EQ(c.WaitState(8, 10000), 8);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 2900);
  EXPECT_LT(ms, 8000);
  c.End();
  EXPECT_TRUE(c.s->closeFromChannel);
  EXPECT_EQ(c.s->channelError, "");
}

TEST(StrellSftpClient, RepliesOutOfOrderAndWrongReplies) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  {
    SCOPED_TRACE("ten replies in reverse order");
    Client c(Script("reverse", "10"));
    ASSERT_EQ(c.WaitState(4), 4);
    std::vector<RefPtr<DoneEvent<Stat>>> ops;
    for (int i = 0; i < 10; ++i) {
      ops.push_back(StatOp("/p" + std::to_string(i)));
      c.session->Send(RefPtr<Op>(ops.back().Get()));
    }
    // Ids start at 0 for the first operation after INIT.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(WaitOp(ops[i].GetRef(), ops[i]->GetEventHandle()));
      EXPECT_EQ(StatusText(ops[i].GetRef()), "answer " + std::to_string(i));
    }
  }
  struct Row {
    const char* script;
    std::string error;
  } rows[] = {{"unknown-id", "StrellSftpClient: invalid SFTP packet ID received"},
              {"wrong-type", "StrellSftpClient: unexpected SFTP response packet received"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Client c(Script(r.script));
    ASSERT_EQ(c.WaitState(4), 4);
    RefPtr<DoneEvent<Read>> read(new DoneEvent<Read>);
    read->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(RefPtr<QtBytes>(new QtBytes), 0, 10)));
    c.session->Send(RefPtr<Op>(read.Get()));
    // The waiter is completed with 7 either way.
    ASSERT_TRUE(WaitOp(read.GetRef(), read->GetEventHandle()));
    EXPECT_EQ(StatusOf(read.GetRef()), 7u);
    c.End();
    EXPECT_EQ(c.s->channelError, r.error);
  }
}

// Requests in flight and queued when the server dies all complete with 7;
// later ones are refused at once.
TEST(StrellSftpClient, KilledServerCompletesEveryWaiter) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  Client c(Script("silent"));
  ASSERT_EQ(c.WaitState(4), 4);
  // Let them reach the server, then kill it.
  std::vector<RefPtr<DoneEvent<Stat>>> ops = SendStats(c, 50);
  c.s->kill();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(WaitOp(ops[i].GetRef(), ops[i]->GetEventHandle(), 60000)) << i;
    EXPECT_EQ(StatusOf(ops[i].GetRef()), 7u);
    EXPECT_EQ(StatusText(ops[i].GetRef()), "StrellSftpClient: SFTP channel has closed");
  }
  EXPECT_EQ(c.WaitState(8), 8);
  // Nothing came on standard error: the end carries no error text.
  EXPECT_TRUE(c.session->GetErrorInfo().IsEmpty());
  RefPtr<DoneEvent<Stat>> late = StatOp("/y");
  c.session->Send(RefPtr<Op>(late.Get()));
  ASSERT_TRUE(IsSignaledT(late->GetEventHandle()));
  EXPECT_EQ(StatusOf(late.GetRef()), 7u);
}

// Giving up on a session whose server stopped answering completes every
// request queued or in flight with the status given, and later sends at
// once; the server's late replies complete nothing.
TEST(StrellSftpClient, AbandonCompletesWhatTheServerLeftUnanswered) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  Client c(Script("silent"));
  ASSERT_EQ(c.WaitState(4), 4);
  std::vector<RefPtr<DoneEvent<Stat>>> ops = SendStats(c, 20);
  const RefPtr<QtSftpStatus> given = c.session->Abandon(u"no answer");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->m_statusCode, 7u);
  EXPECT_EQ(N(given->m_errMsgUnsanitized.Get()), "no answer");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(IsSignaledT(ops[i]->GetEventHandle())) << i;
    EXPECT_EQ(ops[i]->GetStatus().Get(), given.Get()) << i;
  }
  RefPtr<DoneEvent<Stat>> late = StatOp("/y");
  c.session->Send(RefPtr<Op>(late.Get()));
  ASSERT_TRUE(IsSignaledT(late->GetEventHandle()));
  EXPECT_EQ(StatusOf(late.GetRef()), 7u);
  // The client stops (its end of the channel), and the waiters keep the
  // status they were given.
  EXPECT_GE(c.WaitState(5), 5);
  EXPECT_EQ(ops[0]->GetStatus().Get(), given.Get());
}

// Each piece of a reply that comes slowly counts as arrived, so a waiter
// can tell a slow server from one that stopped; the reply counts once it
// has completed its request.
TEST(StrellSftpClient, ArrivedBytesGrowWhileAReplyComesInPieces) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  Client c(Script("trickle-data"));
  ASSERT_EQ(c.WaitState(4), 4);
  const uint64_t afterVersion = c.session->GetArrivedBytes();
  EXPECT_NE(afterVersion, 0u);
  EXPECT_EQ(c.session->GetReplyCount(), 0u);
  RefPtr<DoneEvent<Read>> read(new DoneEvent<Read>);
  read->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(RefPtr<QtBytes>(new QtBytes), 0, 65536)));
  c.session->Send(RefPtr<Op>(read.Get()));
  std::vector<uint64_t> seen;
  while (!IsSignaledT(read->GetEventHandle()) && seen.size() < 100) {
    seen.push_back(c.session->GetArrivedBytes());
    usleep(100000);
  }
  ASSERT_TRUE(WaitOp(read.GetRef(), read->GetEventHandle()));
  ASSERT_TRUE(read->GetData());
  EXPECT_EQ(read->GetData()->m_data->GetData().size(), 65536u);
  // Seen while the reply was on its way: the count went on more than once.
  uint64_t moves = 0;
  for (size_t i = 1; i < seen.size(); ++i) moves += seen[i] > seen[i - 1];
  EXPECT_GE(moves, 5u);
  EXPECT_GE(c.session->GetArrivedBytes(), afterVersion + 65536u);
  EXPECT_EQ(c.session->GetReplyCount(), 1u);
}

// Only a reply to the oldest request still waiting counts as a reply; the
// bytes of one to a later request are counted apart, since they tell
// nothing of the requests before it. Ten requests answered in reverse
// order: the last reply is the only one to the oldest.
TEST(StrellSftpClient, RepliesToLaterRequestsAreCountedApart) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  Client c(Script("reverse", "10"));
  ASSERT_EQ(c.WaitState(4), 4);
  std::vector<RefPtr<DoneEvent<Stat>>> ops = SendStats(c, 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(WaitOp(ops[i].GetRef(), ops[i]->GetEventHandle())) << i;
  // Each STATUS "answer N" (N one digit) takes 4 + 1 + 4 + 4 + 12 + 6 bytes.
  EXPECT_EQ(c.session->GetReplyCount(), 1u);
  EXPECT_EQ(c.session->GetLaterReplyBytes(), 9u * 31u);
  // Answered in order from then on: each reply is to the oldest.
  std::vector<RefPtr<DoneEvent<Stat>>> more = SendStats(c, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitOp(more[i].GetRef(), more[i]->GetEventHandle())) << i;
  EXPECT_EQ(c.session->GetReplyCount(), 4u);
  EXPECT_EQ(c.session->GetLaterReplyBytes(), 9u * 31u);
}

// File names a server lists that are no UTF-8 keep their bytes (escaped as
// the units U+DC80 to U+DCFF) instead of all becoming U+FFFD: three names
// stay three, and the one that is U+FFFD itself stays that.
TEST(StrellSftpClient, ListedNamesThatAreNoUtf8StayDistinct) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  Client c(Script("bad-names"));
  ASSERT_EQ(c.WaitState(4), 4);
  RefPtr<DoneEvent<ReadDir>> list(new DoneEvent<ReadDir>);
  list->SetRequest(RefPtr<QtSftpReadDir>(new QtSftpReadDir(RefPtr<QtBytes>(new QtBytes))));
  c.session->Send(RefPtr<Op>(list.Get()));
  ASSERT_TRUE(WaitOp(list.GetRef(), list->GetEventHandle()));
  RefPtr<QtSftpNames> names = list->GetNames();
  ASSERT_TRUE(names);
  ASSERT_EQ(names->m_names->Size(), 4u);
  const std::u16string expected[] = {u"m\xDCFF", u"m\xDCFE", u"m\xFFFD", u"plain"};
  for (uint64_t i = 0; i < 4; ++i) {
    const SeqPtr<WCHAR> got = names->m_names->At(i)->m_fileName->AsSeq();
    EXPECT_EQ(std::u16string(got.data(), got.size()), expected[i]) << i;
  }
}

// The "supported2" maximum read size sets the largest packet accepted: a
// 5 MB DATA reply passes after 8388608 and breaks the channel after 0.
TEST(StrellSftpClient, Supported2RaisesTheLargestPacket) {
  if (access("/usr/bin/python3", X_OK) != 0) KRO_PEER_MISSING("no python3");
  for (auto [maxRead, ok] : {std::pair<const char*, bool>{"8388608", true}, {"0", false}}) {
    SCOPED_TRACE(maxRead);
    Client c(Script("supported2", maxRead));
    ASSERT_EQ(c.WaitState(4), 4);
    RefPtr<DoneEvent<Read>> read(new DoneEvent<Read>);
    read->SetRequest(RefPtr<QtSftpRead>(new QtSftpRead(RefPtr<QtBytes>(new QtBytes), 0, 5000000)));
    c.session->Send(RefPtr<Op>(read.Get()));
    ASSERT_TRUE(WaitOp(read.GetRef(), read->GetEventHandle()));
    if (ok) {
      ASSERT_TRUE(read->GetData());
      EXPECT_EQ(read->GetData()->m_data->GetData().size(), 5000000u);
    } else {
      EXPECT_EQ(StatusOf(read.GetRef()), 7u);
      c.End();
      EXPECT_EQ(c.s->channelError, "StrellSftpChannel: decoding SFTP packet failed: max packet size breached");
    }
  }
}

TEST(StrellSftpClient, RefusedOpenAndRefusedSubsystem) {
  {
    Client c({}, "SSH-2.0-OpenSSH_9.2p1 Debian-2", 0, [](RelayScript& s) { s.refuseOpen = true; });
    EXPECT_EQ(c.WaitState(5), 6);
    EXPECT_TRUE(c.session->HasOpenFailed());
    EXPECT_EQ(Utf8(c.session->GetErrorInfo().Describe().AsSeq()),
              "Open failure reason: AdministrativelyProhibited, description: no sessions here");
  }
  {
    Client c([](const std::string&, const std::string&) { return std::vector<std::string>(); });
    EXPECT_EQ(c.WaitState(5), 7);
    EXPECT_TRUE(c.session->HasRequestFailed());
    std::lock_guard<std::mutex> g(c.s->mutex);
    EXPECT_EQ(c.s->request, "subsystem");
    EXPECT_EQ(c.s->requestText, "sftp");
  }
}

// Starts queued for sessions that have gone are dropped when the next one
// is queued, and a stopped starter ends every later start at once; each
// dropped start tells its session that it has ended.
TEST(StrellSftpClientStarter, DropsStartsOfSessionsThatHaveGone) {
  RefPtr<StrellSftpClientStarter::Starter> starter(
      new StrellSftpClientStarter::Starter(RefPtr<SshClient::ActivityTracker>()));
  RefPtr<Session> first(new Session), second(new Session), third(new Session);
  first->Start(RefPtr<Session::Starter>(starter.Get()), RefPtr<QtStr>(), 0);
  EXPECT_TRUE(IsSignaledT(starter->m_event->Get()));
  {
    CsLock lock(first->GetExchange()->m_lock);
    first->GetExchange()->m_stop = true;
  }
  second->Start(RefPtr<Session::Starter>(starter.Get()), RefPtr<QtStr>(), 0);
  {
    CsLock lock(starter->m_lock);
    ASSERT_EQ(starter->m_queue.size(), 1u);
    EXPECT_EQ(starter->m_queue.front()->m_exchange.Get(), second->GetExchange().Get());
  }
  EXPECT_EQ(first->GetState(false), 5);
  EXPECT_EQ(second->GetState(false), 0);
  starter->Stop();
  EXPECT_EQ(second->GetState(false), 5);
  third->Start(RefPtr<Session::Starter>(starter.Get()), RefPtr<QtStr>(), 0);
  EXPECT_EQ(third->GetState(false), 5);
}

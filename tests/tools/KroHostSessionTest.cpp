// kro-host as a program, against a stand-in process (fake_process.py) that
// shows what the launcher sends and sends what a faulty or busy process
// might: the bridging both ways, the control message checked with the
// process's own decoder, log lines, bad frames and a client that does not
// read. The stand-in reads only the framed streams, so the launcher does
// the framing itself here (KRO_HOST_RELAY=launcher).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/DecodeContext.h"
#include "framework/ServiceLog.h"
#include "framework/StrellMultiplexer.h"
#include "link/QtSubsysSftp.h"
#include "link/QtSubsysUpload.h"
#include "link/SubsysLog.h"
#include "platform/ModuleText.h"
#include "platform/PathMap.h"
#include "tests/framework/CodecTestUtil.h"
#include "tools/kro-host/HostSession.h"
#include "link/HostFraming.h"

using namespace kro_host;

namespace {

const std::string kHost = std::string(KRO_BINARY_DIR) + "/kro-host";
const std::string kFake = std::string(KRO_SOURCE_DIR) + "/tests/tools/fake_process.py";
// How long the stand-in's thousand log records may take to pass through the
// launcher before a test gives up on them: a backstop for a hang only. A
// whole test that waits for them took 3.5 s alone, and up to 28 s with 16
// copies held to two cores beside two busy loops.
constexpr int kLogsBackstop = 240;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kro-host-session-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Frame(Quantum* q) {
  datavect<unsigned char> v;
  StrellMultiplexer::EncodeQuantumT(RefPtr<Quantum>(q), v);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

std::string LogFrame(uint32_t code, const std::u16string& text) {
  SubsysLog log;
  log.m_code = code;
  log.AddParameters();
  log.AddStr(u"connectionType", SeqPtr<WCHAR>(text.data(), text.size()), 0);
  return Frame(log.MakeQuantum().Get());
}

struct Host {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// The launcher with its log on standard error, errors only unless the
// arguments say otherwise.
Host StartHost(std::vector<std::string> args, const std::vector<std::string>& env) {
  if (std::find(args.begin(), args.end(), "--log") == args.end()) args.insert(args.begin(), {"--log", "-"});
  if (std::find(args.begin(), args.end(), "--log-level") == args.end())
    args.insert(args.begin(), {"--log-level", "errors"});
  int i[2], o[2], e[2];
  EXPECT_EQ(pipe2(i, O_CLOEXEC) | pipe2(o, O_CLOEXEC) | pipe2(e, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    putenv(const_cast<char*>("KRO_HOST_RELAY=launcher"));
    for (const std::string& v : env) putenv(const_cast<char*>(v.c_str()));
    std::vector<char*> argv{const_cast<char*>(kHost.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kHost.c_str(), argv.data());
    _exit(127);
  }
  close(i[0]);
  close(o[1]);
  close(e[1]);
  return Host{pid, i[1], o[0], e[0]};
}

// Log text with each line's time and session id left out: "kro-host: ...".
std::string Bare(const std::string& log) {
  static const std::regex head("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z kro-host: "
                               "[0-9a-f]{12} ");
  return std::regex_replace(log, head, "$1kro-host: ");
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Exit code, or -1 when it did not end within `seconds` (it is killed
// then): its end is the event waited for, the time only a backstop.
int WaitExit(pid_t pid, int seconds) {
  int status = 0;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (ready <= 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (ready <= 0) return -1;
  } else {
    waitpid(pid, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

// Waits for the file `name` to be made in the folder `dir` (the folder's
// change is the event); `backstopSeconds` only ends a hang. True once the
// file is there.
bool WaitForFile(const std::string& dir, const std::string& name, int backstopSeconds) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  const std::string path = dir + "/" + name;
  bool there = false;
  if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(backstopSeconds);
    while (!(there = access(path.c_str(), F_OK) == 0)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) > 0) {
        alignas(inotify_event) char events[4096];
        (void)!read(fd, events, sizeof events);
      }
    }
  }
  close(fd);
  return there;
}

std::string Utf8(SeqPtr<WCHAR> s) { return plat::Utf16ToUtf8(std::u16string_view(s.data(), s.size())); }

const QtNameValueTree* Child(const QtNameValueTree& t, const char* name, size_t nth = 0) {
  if (!t.m_nested) return nullptr;
  for (uint64_t i = 0; i < t.m_nested->Size(); ++i) {
    const QtNameValueTree* c = t.m_nested->At(i);
    if (c->m_name && Utf8(c->m_name->AsSeq()) == name && nth-- == 0) return c;
  }
  return nullptr;
}

TEST(KroHostSession, BridgesTheClientAndSendsWhatTheProcessDecodes) {
  TempDir dir;
  const std::string served = dir.File("served");
  mkdir(served.c_str(), 0700);
  QtSubsysUpload* upload = new QtSubsysUpload;
  upload->m_bytesWritten = 12;
  upload->m_createdNewFile = true;
  WriteFile(dir.File("errframes"), LogFrame(460232, u"Ctrl") + Frame(upload));

  Host h = StartHost({"--root", served, "--exe", kFake, "--permissions", "0750,0640", "--log-level", "operations", "sftp"},
                     {"FAKE_MODE=echo", "FAKE_DIR=" + dir.path, "FAKE_EXIT=1", "KRO_DRIVES=C=/"});
  std::string input = "hello";
  std::mt19937 rng(7);
  for (int i = 0; i < 300000; ++i) input.push_back(static_cast<char>(rng()));
  std::thread writer([&] {
    const char* p = input.data();
    size_t left = input.size();
    while (left) {
      const ssize_t n = write(h.in, p, std::min<size_t>(left, 1000 + rng() % 9000));
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    close(h.in);
  });
  std::string err;
  std::thread errReader([&] { err = ReadAll(h.err); });
  const std::string out = ReadAll(h.out);
  writer.join();
  errReader.join();
  EXPECT_EQ(WaitExit(h.pid, 20), 1);  // the exit-code message's value
  EXPECT_TRUE(out == input) << out.size() << " of " << input.size() << " bytes came back";
  err = Bare(err);
  EXPECT_NE(err.find("kro-host: log 460232: parameters { connectionType=Ctrl"), std::string::npos) << err;
  EXPECT_NE(err.find("kro-host: upload: provider=DllProvider; mountPath=; rootPath=; nativePath=; bytesWritten=12; "
                     "createdNewFile=yes"),
            std::string::npos)
      << err;

  // The client's bytes in QtBytes frames, then the end of its input.
  const std::string in = ReadFile(dir.File("stdin"));
  FrameReader r(1 << 30);
  r.Append(in.data(), in.size());
  std::string_view type, body, payload;
  std::string joined;
  std::string last;
  while (r.Next(type, body) == FrameReader::Result::Frame) {
    last = std::string(type);
    if (type == "QtBytes" && BytesPayload(body, payload)) joined.append(payload);
  }
  EXPECT_EQ(last, "QtSubsysStdEof");
  EXPECT_TRUE(joined == input);

  // The control message, read with the process's decoder.
  const std::string ctrl = ReadFile(dir.File("ctrl"));
  FrameReader cr(1 << 20);
  cr.Append(ctrl.data(), ctrl.size());
  ASSERT_EQ(cr.Next(type, body), FrameReader::Result::Frame);
  EXPECT_EQ(type, "QtSubsysSftp");
  QtSubsysSftp sftp;
  StaticDecodeContext ctx(body.data(), body.size());
  ASSERT_TRUE(sftp.Decode(ctx).ok);
  EXPECT_EQ(ctx.Position(), body.size());
  EXPECT_EQ(Utf8(sftp.m_remoteVersionUnsanitized->AsSeq()), "SSH-2.0-OpenSSH_9.2");
  EXPECT_FALSE(sftp.m_limitToSftp3);
  EXPECT_EQ(sftp.m_posixPermDir, 0750);
  EXPECT_EQ(sftp.m_posixPermFile, 0640);
  ASSERT_TRUE(sftp.m_kroParams);
  const QtNameValueTree& tree = *sftp.m_kroParams.Get();
  ASSERT_TRUE(Child(tree, "HomePath"));
  EXPECT_EQ(Utf8(Child(tree, "HomePath")->m_value->AsSeq()), "/");
  const QtNameValueTree* provider = Child(tree, "Provider");
  ASSERT_TRUE(provider);
  EXPECT_EQ(Utf8(provider->m_value->AsSeq()), "StrellKroWin");
  std::u16string windows;
  ASSERT_TRUE(plat::DriveTable("C=/").ToWindows(served, &windows));
  EXPECT_EQ(Utf8(Child(*provider, "RootPath")->m_value->AsSeq()), plat::Utf16ToUtf8(windows));
  EXPECT_EQ(Utf8(Child(*provider, "MountPath")->m_value->AsSeq()), "/");
  EXPECT_EQ(Utf8(Child(*provider, "MountMode")->m_value->AsSeq()),
            "List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,CreateLink,MoveExist");
}

// Replies large enough to pass from the process's pipe to the client in the
// kernel, mixed with small ones, over a pipe pair and over one socket (as
// OpenSSH's sftp -D gives it): every byte comes back once and in order.
TEST(KroHostSession, LargeAndSmallRepliesArriveWholeOverPipesAndSockets) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipes");
    TempDir dir;
    WriteFile(dir.File("errframes"), "");
    Host h;
    if (socket) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      h.pid = fork();
      if (h.pid == 0) {
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        putenv(const_cast<char*>("FAKE_MODE=echo"));
        putenv(const_cast<char*>("KRO_HOST_RELAY=launcher"));
        const std::string fakeDir = "FAKE_DIR=" + dir.path;
        putenv(const_cast<char*>(fakeDir.c_str()));
        execl(kHost.c_str(), kHost.c_str(), "--root", dir.path.c_str(), "--exe", kFake.c_str(), "kro", nullptr);
        _exit(127);
      }
      close(sv[1]);
      h.in = sv[0];
      h.out = dup(sv[0]);
    } else {
      h = StartHost({"--root", dir.path, "--exe", kFake, "kro"}, {"FAKE_MODE=echo", "FAKE_DIR=" + dir.path});
      close(h.err);
    }
    std::string input;
    std::mt19937 rng(11);
    const size_t pieces[] = {300000, 70000, 17, 65536, 262144, 5000, 200000, 1, 1 << 20, 99999};
    std::vector<size_t> cuts;
    for (int round = 0; round < 3; ++round)
      for (size_t n : pieces) {
        cuts.push_back(n);
        for (size_t i = 0; i < n; ++i) input.push_back(static_cast<char>(rng()));
      }
    std::thread writer([&] {
      size_t at = 0;
      for (size_t n : cuts) {
        for (size_t done = 0; done < n;) {
          const ssize_t w = write(h.in, input.data() + at + done, n - done);
          if (w <= 0) return;
          done += static_cast<size_t>(w);
        }
        at += n;
      }
      if (socket)
        shutdown(h.in, SHUT_WR);
      else
        close(h.in);
    });
    const std::string out = ReadAll(h.out);
    writer.join();
    if (socket) close(h.in);
    EXPECT_EQ(WaitExit(h.pid, 30), 0);
    EXPECT_TRUE(out == input) << out.size() << " of " << input.size() << " bytes came back";
  }
}

TEST(KroHostSession, MalformedFrameEndsTheProcess) {
  TempDir dir;
  Host h = StartHost({"--root", dir.path, "--exe", kFake, "kro"}, {"FAKE_MODE=malformed", "FAKE_DIR=" + dir.path});
  std::string err;
  std::thread errReader([&] { err = ReadAll(h.err); });
  const std::string out = ReadAll(h.out);
  errReader.join();
  EXPECT_EQ(WaitExit(h.pid, 20), 128 + SIGTERM);
  close(h.in);
  EXPECT_EQ(out, "");
  EXPECT_NE(Bare(err).find("kro-host: malformed frame from the process on standard output: frame size 3 is below 8; "
                     "ending it"),
            std::string::npos)
      << err;
}

// A field is cut at its own bound and says how much is missing; a line
// of many fields is cut at the line's bound and says so at its end.
TEST(KroHostSession, HugeLogRecordBecomesOneBoundedPrintableLine) {
  TempDir dir;
  std::u16string text = u"\x1b[31mred";
  text.append(1 << 20, u'y');
  SubsysLog record;
  record.m_code = 11901;
  record.AddParameters();
  record.AddStr(u"connectionType", SeqPtr<WCHAR>(text.data(), text.size()), 0);
  const std::u16string more(900, u'z');
  for (int i = 0; i < 20; ++i) record.AddStr(u"more", SeqPtr<WCHAR>(more.data(), more.size()), 0);
  WriteFile(dir.File("errframes"), Frame(record.MakeQuantum().Get()));
  Host h = StartHost({"--root", dir.path, "--exe", kFake, "kro"}, {"FAKE_MODE=echo", "FAKE_DIR=" + dir.path});
  close(h.in);
  std::string err;
  std::thread errReader([&] { err = ReadAll(h.err); });
  ReadAll(h.out);
  errReader.join();
  EXPECT_EQ(WaitExit(h.pid, 20), 0);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err.substr(0, 200);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_NE(err.find("connectionType=\\x1b[31mred"), std::string::npos);
  // 1024 bytes of the field's text as written ("\x1b" takes four): 1021
  // bytes of the text.
  EXPECT_NE(err.find("yy... (" + std::to_string((1 << 20) + 8 - 1021) + " more bytes); more=zz"), std::string::npos)
      << err.substr(0, 1200);
  EXPECT_NE(err.find(" }; cut=true\n"), std::string::npos);
  EXPECT_LT(err.size(), 9000u);
}

// Log lines are written in large pieces, but not held back while the
// session sits idle: they reach the log with the session still open.
TEST(KroHostSession, LogLinesOfAnIdleSessionGoOutWithoutWaitingForItsEnd) {
  TempDir dir;
  WriteFile(dir.File("errframes"), LogFrame(11000, u"first") + LogFrame(11001, u"second"));
  Host h = StartHost({"--root", dir.path, "--exe", kFake, "kro"},
                     {"FAKE_MODE=echo", "FAKE_EARLY_ERR=1", "FAKE_DIR=" + dir.path});
  std::string err;
  // Bounded by a minute under load; alone it takes milliseconds.
  for (int i = 0; i < 600 && err.find("second") == std::string::npos; ++i) {
    pollfd p{h.err, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(h.err, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(Bare(err),
            "kro-host: log 11000: parameters { connectionType=first }\n"
            "kro-host: log 11001: parameters { connectionType=second }\n");
  close(h.in);
  ReadAll(h.out);
  EXPECT_EQ(WaitExit(h.pid, 20), 0);
  EXPECT_EQ(ReadAll(h.err), "");
}

// A launcher told to stop (as an SSH server ends a session) first writes
// out the records it has taken in, however slow its log.
TEST(KroHostSession, AStopSignalLosesNoRecordTakenIn) {
  TempDir dir;
  WriteFile(dir.File("errframes"), LogFrame(11000, std::u16string(2000, u'y')));
  Host h = StartHost({"--root", dir.path, "--exe", kFake, "kro"},
                     {"FAKE_MODE=flood", "FAKE_MB=1", "FAKE_DIR=" + dir.path});
  // Neither output is read: a megabyte of lines waits in the launcher.
  ASSERT_TRUE(WaitForFile(dir.path, "logs-done", kLogsBackstop));
  kill(h.pid, SIGTERM);
  std::thread outReader([&] { ReadAll(h.out); });
  const std::string err = ReadAll(h.err);
  outReader.join();
  int status = 0;
  waitpid(h.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1000);
  close(h.in);
}

TEST(KroHostSession, AClientThatDoesNotReadDoesNotHoldTheLogsUp) {
  TempDir dir;
  WriteFile(dir.File("errframes"), LogFrame(11000, u"x"));
  Host h = StartHost({"--root", dir.path, "--exe", kFake, "--log", dir.File("log"), "kro"},
                     {"FAKE_MODE=flood", "FAKE_MB=16", "FAKE_DIR=" + dir.path});
  // Standard output stays unread until the stand-in has written all its
  // log records, which it can only do if the launcher keeps reading them.
  EXPECT_TRUE(WaitForFile(dir.path, "logs-done", kLogsBackstop));
  close(h.in);
  const std::string out = ReadAll(h.out);
  EXPECT_EQ(out.size(), 16u << 20);
  EXPECT_EQ(WaitExit(h.pid, 30), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.File("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = ReadFile(dir.File("log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1000);
  close(h.err);
}

// Under sshd the client's line names what is wrong without a path of the
// server, and names nothing at all when there is no brief line; by hand
// the whole line is shown.
// One start error, told whole by hand and in brief under sshd: the
// settings line with the name its line may show, an option, a folder that
// is not there, and one without a brief.
TEST(KroHostSession, StartErrorLineShowsAClientNoServerPath) {
  SettingNode root;
  std::string error;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroNull\n    MountPath = /\n    Password =\nTr0ub4dor = x\n"
                                "    RootPath = /srv/x\n",
                                root, error));
  StartError atRoot = StartError::AtLine("/srv/secret/settings", *LineAt(root, 5), "RootPath = /srv/x: gone");
  atRoot.folderMissing = true;
  const StartError atWord = StartError::AtLine("/srv/secret/settings", *LineAt(root, 4), "unknown setting");
  StartError option;
  option.option = "--root";
  option.detail = "--root /srv/secret: no such directory";
  StartError none;
  none.detail = "the settings could not be encoded";
  none.what.clear();
  const struct {
    const StartError& e;
    const char* whole;
    const char* brief;
  } cases[] = {
      {atRoot, "the user's folder is not available: /srv/secret/settings: line 5: RootPath = /srv/x: gone",
       "--settings: line 5 (RootPath): the user's folder is not available"},
      {atWord, "/srv/secret/settings: line 4: unknown setting", "--settings: line 4: not accepted"},
      {option, "--root /srv/secret: no such directory", "--root: not accepted"},
      {none, "the settings could not be encoded", "could not start the session"},
  };
  const char* before = getenv("SSH_CONNECTION");
  const std::string saved = before ? before : "";
  for (const auto& c : cases) {
    unsetenv("SSH_CONNECTION");
    EXPECT_EQ(StartErrorLine(c.e), c.whole);
    setenv("SSH_CONNECTION", "192.0.2.7 50000 192.0.2.1 22", 1);
    EXPECT_EQ(StartErrorLine(c.e), std::string(c.brief) + " (the server's log has the whole line)");
  }
  if (before) setenv("SSH_CONNECTION", saved.c_str(), 1);
  else unsetenv("SSH_CONNECTION");
}

}  // namespace

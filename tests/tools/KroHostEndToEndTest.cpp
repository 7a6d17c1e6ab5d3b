// The launcher with the real process: a small client of the internal
// file-system protocol, and OpenSSH's sftp, served through kro-host.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <regex>
#include <fstream>
#include <string>
#include <vector>

#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroPlainRequest.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroResponse.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/RegisterFsprotoQuanta.h"
#include "platform/ModuleText.h"
#include "server/StaticRegistration.h"
#include "link/HostFraming.h"

using namespace kro_host;

namespace {

const std::string kHost = std::string(KRO_BINARY_DIR) + "/kro-host";

// A virtual root that lists two folders.
const char kSettings[] =
    "HomePath = /\n"
    "Provider = StrellKroVirtual\n"
    "    MountPath = /\n"
    "    MountMode = List,ReadExist\n"
    "    Directory = /pub\n"
    "    Directory = /incoming\n";

struct Session {
  pid_t pid = -1;
  int in = -1, out = -1;
  bool socket = false;
};

// The client's input ends (a socket's writing side is shut: its reading
// side stays open on out).
void EndInput(Session& s) {
  if (s.socket)
    shutdown(s.in, SHUT_WR);
  close(s.in);
}

// kro-host with the client on two pipes, or on one socket (as sshd may
// give a subsystem) when socket is set.
Session Start(const std::vector<std::string>& args, const char* env = nullptr, bool socket = false) {
  int i[2], o[2];
  if (socket) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, i), 0);
    o[0] = dup(i[0]);
    o[1] = dup(i[1]);
    fcntl(o[0], F_SETFD, FD_CLOEXEC);
    fcntl(o[1], F_SETFD, FD_CLOEXEC);
    std::swap(i[0], i[1]);  // the child's end first, as a pipe's read end
  } else {
    EXPECT_EQ(pipe2(i, O_CLOEXEC) | pipe2(o, O_CLOEXEC), 0);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (env) putenv(const_cast<char*>(env));
    dup2(i[0], 0);
    dup2(o[1], 1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    std::vector<char*> argv{const_cast<char*>(kHost.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kHost.c_str(), argv.data());
    _exit(127);
  }
  close(i[0]);
  close(o[1]);
  return Session{pid, i[1], o[0], socket};
}

std::string Body(const QuantumS& q) {
  datavect<unsigned char> v;
  BvectEncodeContext ctx(&v);
  EXPECT_TRUE(q.Encode(ctx).ok);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// A request packet: length (counting itself), the type name, the request.
void Send(Session& s, uint32_t id, KroRequestType type, QuantumS* content) {
  QtKroPlainRequest r;
  r.m_id = id;
  r.m_type = type;
  r.m_content = content;
  std::string payload;
  AppendWord32(payload, 17);
  payload += "QtKroPlainRequest";
  payload += Body(r);
  std::string packet;
  AppendWord32(packet, static_cast<uint32_t>(4 + payload.size()));
  packet += payload;
  ASSERT_EQ(write(s.in, packet.data(), packet.size()), ssize_t(packet.size()));
}

bool ReadExactly(int fd, std::string& out, size_t n) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    const ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Everything the session writes until it closes its output, which is then
// closed here.
std::string ReadToEnd(Session& s) {
  std::string out, more;
  while (ReadExactly(s.out, more, 1)) out += more;
  close(s.out);
  return out;
}

RefPtr<QtKroResponse> Receive(Session& s) {
  std::string head, rest;
  if (!ReadExactly(s.out, head, 4)) return RefPtr<QtKroResponse>();
  const uint32_t length = Word32At(head, 0);
  if (length < 8 || !ReadExactly(s.out, rest, length - 4)) return RefPtr<QtKroResponse>();
  const uint32_t nameLen = Word32At(rest, 0);
  EXPECT_EQ(rest.substr(4, nameLen), "QtKroResponse");
  RefPtr<QtKroResponse> r(new QtKroResponse);
  StaticDecodeContext ctx(rest.data() + 4 + nameLen, rest.size() - 4 - nameLen);
  EXPECT_TRUE(r->Decode(ctx).ok);
  return r;
}

std::string Text(const RefPtrConst<QtStr>& s) {
  return s ? plat::Utf16ToUtf8(std::u16string_view(s->c_str(), s->size())) : std::string();
}

int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string SettingsFile() {
  char tmpl[] = "/tmp/kro-e2e-XXXXXX";
  const int fd = mkstemp(tmpl);
  EXPECT_EQ(write(fd, kSettings, sizeof kSettings - 1), ssize_t(sizeof kSettings - 1));
  close(fd);
  return tmpl;
}

// kro-host --root DIR kro, over a folder with two folders in it.
TEST(KroHostEndToEnd, ServesTheFileSystemProtocolToAClient) {
  StaticRegistration startup({RegisterFsprotoQuanta});
  const std::string settings = SettingsFile();
  const std::string root = settings + ".root";
  for (const std::string& d : {root, root + "/pub", root + "/incoming"}) mkdir(d.c_str(), 0700);
  // A session that ends early must fail the checks, not end the test.
  signal(SIGPIPE, SIG_IGN);
  Session s = Start({"--root", root, "--log", settings + ".log", "--log-level", "operations", "kro"});

  Send(s, 1, KroRequestType::RealPath, new QtKroRealPath(RefPtrConst<QtStr>(new QtStr(u".")),
                                                            KroControlByte::NoCheck, RefPtrConst<QtVectS<QtStr>>()));
  RefPtr<QtKroResponse> r = Receive(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_id, 1u);
  const QtKroName* name = dynamic_cast<const QtKroName*>(r->m_content.Get());
  ASSERT_TRUE(name);
  EXPECT_EQ(Text(name->m_fileName), "/");

  Send(s, 2, KroRequestType::OpenDir, new QtKroOpenDir(RefPtrConst<QtStr>(new QtStr(u"/"))));
  const RefPtr<QtKroResponse> opened = Receive(s);
  ASSERT_TRUE(opened);
  const QtKroHandle* handle = dynamic_cast<const QtKroHandle*>(opened->m_content.Get());
  ASSERT_TRUE(handle);
  std::vector<std::string> names;
  for (uint32_t id = 3; id < 10; ++id) {
    Send(s, id, KroRequestType::ReadDir, new QtKroReadDir(handle->m_handle));
    r = Receive(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->m_id, id);
    if (const QtKroNames* n = dynamic_cast<const QtKroNames*>(r->m_content.Get())) {
      for (uint64_t i = 0; n->m_names && i < n->m_names->Size(); ++i) names.push_back(Text(n->m_names->At(i)->m_fileName));
      continue;
    }
    const QtKroStatus* st = dynamic_cast<const QtKroStatus*>(r->m_content.Get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->m_statusCode, KroStatusCode::Eof);
    break;
  }
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "incoming") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "pub") != names.end());

  Send(s, 20, KroRequestType::Close, new QtKroClose(handle->m_handle));
  r = Receive(s);
  ASSERT_TRUE(r);
  const QtKroStatus* st = dynamic_cast<const QtKroStatus*>(r->m_content.Get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->m_statusCode, KroStatusCode::Ok);

  close(s.in);
  std::string rest;
  EXPECT_FALSE(ReadExactly(s.out, rest, 1));  // the process ends the output
  close(s.out);
  EXPECT_EQ(WaitExit(s.pid), 0);
  std::ifstream logFile(settings + ".log");
  const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("desc=Module initialized."), std::string::npos) << log;
  EXPECT_EQ(log.find("log 26657"), std::string::npos) << log;  // no refused packet
  if (HasFailure()) ADD_FAILURE() << log;
  unlink((settings + ".log").c_str());
  unlink(settings.c_str());
  for (const std::string& d : {root + "/pub", root + "/incoming", root}) rmdir(d.c_str());
}

// Each client starts the launcher its own way: sftp -D runs it, sftp -S
// and lftp's connect program run kro-ssh with an ssh argument list.
TEST(KroHostEndToEnd, RealClientsListThroughTheLauncher) {
  const std::string settings = SettingsFile();
  const std::string kroSsh = std::string(KRO_BINARY_DIR) + "/kro-ssh";
  const std::string batch = settings + ".batch";
  std::ofstream(batch) << "pwd\nls -1 /\n";
  const std::string opts = "env KRO_HOST_OPTS='--settings " + settings + " --log " + settings + ".log' ";
  const struct {
    const char* client;
    std::string command;
  } clients[] = {
      {"sftp -D", "sftp -b " + batch + " -D '" + kHost + " --settings " + settings + " --log " + settings +
                      ".log sftp'"},
      {"sftp -S", opts + "sftp -b " + batch + " -S " + kroSsh + " user@anyhost"},
      {"lftp", opts + "lftp -c 'set sftp:connect-program \"" + kroSsh +
                   " -a -x\"; set net:max-retries 1; open sftp://user:x@anyhost; cls -1 /'"},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.client);
    const std::string out = settings + ".out";
    const int rc = system(("timeout 60 " + c.command + " >" + out + " 2>&1 </dev/null").c_str());
    std::ifstream f(out);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(WEXITSTATUS(rc), 0) << text;
    EXPECT_NE(text.find("pub"), std::string::npos) << text;
    EXPECT_NE(text.find("incoming"), std::string::npos) << text;
    unlink(out.c_str());
  }
  for (const std::string& p : {settings, batch, settings + ".log"}) unlink(p.c_str());
}

// A local folder served by the Windows provider: upload, download and a new
// folder, checked on disk.
TEST(KroHostEndToEnd, SftpCopiesFilesToAndFromAServedFolder) {
  char tmpl[] = "/tmp/kro-e2e-root-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string local = root + ".local";
  std::string data;
  std::mt19937 rng(11);
  for (int i = 0; i < (1 << 20) + 123; ++i) data.push_back(static_cast<char>(rng()));
  std::ofstream(local, std::ios::binary) << data;
  const std::string batch = root + ".batch";
  std::ofstream(batch) << "put " << local << " up.bin\nmkdir made\nget up.bin " << local << ".back\nls -1\n";
  const std::string out = root + ".out";
  const std::string cmd = "timeout 60 sftp -b " + batch + " -D '" + kHost + " --root " + root + " --log " + root +
                          ".log sftp' >" + out + " 2>&1 </dev/null";
  const int rc = system(cmd.c_str());
  std::ifstream f(out);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(WEXITSTATUS(rc), 0) << text;
  std::ifstream up(root + "/up.bin", std::ios::binary), back(local + ".back", std::ios::binary);
  const std::string onDisk((std::istreambuf_iterator<char>(up)), std::istreambuf_iterator<char>());
  const std::string fetched((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(onDisk == data) << onDisk.size() << " bytes on disk";
  EXPECT_TRUE(fetched == data) << fetched.size() << " bytes fetched";
  struct stat st;
  EXPECT_EQ(stat((root + "/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  (void)!system(("rm -rf '" + root + "' '" + local + "' '" + local + ".back' '" + batch + "' '" + out + "' '" + root +
                 ".log'")
                    .c_str());
}

// One SFTP packet: length, type, body.
std::string SftpPacket(unsigned char type, const std::string& body) {
  std::string p;
  AppendWord32(p, static_cast<uint32_t>(1 + body.size()));
  p += static_cast<char>(type);
  return p + body;
}

std::string SftpRequest(unsigned char type, uint32_t id, const std::string& path) {
  std::string body;
  AppendWord32(body, id);
  AppendWord32(body, static_cast<uint32_t>(path.size()));
  return SftpPacket(type, body + path);
}

// The operation log records of STAT and LSTAT, success and failure, as the
// log shows them: built by the root and the provider, relayed by the front
// end, written by the process and read by the launcher, line for line.
TEST(KroHostEndToEnd, StatRecordsReachTheLogAsTheyAre) {
  char tmpl[] = "/tmp/kro-e2e-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::ofstream(root + "/f0") << "x";
  signal(SIGPIPE, SIG_IGN);
  Session s = Start({"--root", root, "--log", root + ".log", "--log-level", "operations", "sftp"});
  std::string init;
  AppendWord32(init, 3);
  // One at a time, so that each request's records come out together.
  for (const std::string& request : {SftpPacket(1, init), SftpRequest(17, 5, "f0"), SftpRequest(17, 6, "nothere"),
                                     SftpRequest(7, 7, "f0")}) {
    ASSERT_EQ(write(s.in, request.data(), request.size()), ssize_t(request.size()));
    std::string head, body;
    ASSERT_TRUE(ReadExactly(s.out, head, 4));
    ASSERT_TRUE(ReadExactly(s.out, body, Word32At(head, 0)));
  }
  close(s.in);
  std::string rest;
  EXPECT_FALSE(ReadExactly(s.out, rest, 1));
  close(s.out);
  EXPECT_EQ(WaitExit(s.pid), 0);

  std::ifstream logFile(root + ".log");
  std::vector<std::string> lines;
  // Which attributes come back depends on the file system.
  const std::regex returned("attrsReturned=[A-Za-z,]*;");
  for (std::string line; std::getline(logFile, line);)
    if (line.find("; code=24") != std::string::npos)
      lines.push_back(std::regex_replace(line, returned, "attrsReturned=...;"));
  // Each line: time, "kro-host:", the session id, the text; paths as the
  // client writes them, the mount's folder in its POSIX form.
  const std::regex head("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z kro-host: [0-9a-f]{12} ");
  for (std::string& line : lines) {
    EXPECT_TRUE(std::regex_search(line, head)) << line;
    line = std::regex_replace(line, head, "kro-host: ");
  }
  const std::string provider = "kro-host: log 370298: kro { moduleName=StrellKroWin; mountPath=/; rootPath=" + root;
  const std::string paths =
      "kro-host: log 470299: kro { moduleName=StrellKroRoot; code=24904; desc=Retrieving file status: paths "
      "processed.; parameters { pathRaw=";
  const std::string handler = "; handler { moduleName=StrellKroWin; mountPath=/";
  const std::string attrs = "attrs=Size,UidGid,Permissions,AccessTime,ModifyTime,Extended; ";
  const std::vector<std::string> expected = {
      paths + "f0; path=/f0" + handler + " } } }",
      provider + "; code=24000; desc=File status retrieved.; parameters { path=/f0; " + attrs +
          "attrsReturned=...; fileType=Regular } }",
      paths + "nothere; path=/nothere" + handler + " } } }",
      provider + "; code=24200; desc=File status could not be retrieved.; parameters { path=/nothere; " + attrs +
          "statusCode=NoSuchFile; result { type=WinApi; operation=CreateFileW(); code=2; message=The system cannot "
          "find the file specified. } } }",
      paths + "f0; path=/f0" + handler + " } } }",
      provider + "; code=24000; desc=File status retrieved.; parameters { path=/f0; how=NoFollow; " + attrs +
          "attrsReturned=...; fileType=Regular } }",
  };
  EXPECT_EQ(lines, expected);
  (void)!system(("rm -rf '" + root + "' '" + root + ".log'").c_str());
}

// What a descriptor of a process refers to ("pipe:[N]", a path).
std::string FdTarget(pid_t pid, int fd) {
  char buf[256];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The client's stream framed by the process itself (the default) or by the
// launcher (KRO_HOST_RELAY=launcher), with the same results: an SCP
// refusal's text and exit status, a download's bytes, and a client that
// goes away mid-download ending the session. When the process relays, the
// client's descriptors are its alone: the launcher holds /dev/null in
// their place, so it never wakes for a request.
TEST(KroHostEndToEnd, TheProcessOrTheLauncherRelaysTheClientsStreamAlike) {
  char tmpl[] = "/tmp/kro-e2e-relay-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::string data(3u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
  std::ofstream(root + "/f", std::ios::binary) << data;
  signal(SIGPIPE, SIG_IGN);
  // The process reads a client's pipe or socket itself; the launcher
  // frames the client's stream on request.
  for (const int mode : {0, 1, 2}) {
    const char* env = mode == 2 ? "KRO_HOST_RELAY=launcher" : nullptr;
    const bool socket = mode == 1;
    SCOPED_TRACE(env ? env : socket ? "the process relays, a socket" : "the process relays, pipes");
    const std::vector<std::string> head = {"--root", root, "--log", root + ".log", "scp", "scp", "-f"};
    auto args = [&](const char* path) {
      std::vector<std::string> a = head;
      a.push_back(path);
      return a;
    };
    {
      Session s = Start(args("/missing"), env, socket);
      ASSERT_EQ(write(s.in, "", 1), 1);
      EndInput(s);
      const std::string out = ReadToEnd(s);
      EXPECT_EQ(out, "\1scp: /missing: Error opening file: No such file or directory. Message: The file does not exist.\n");
      EXPECT_EQ(WaitExit(s.pid), 1);
    }
    for (const bool stay : {true, false}) {
      Session s = Start(args("/f"), env, socket);
      ASSERT_EQ(write(s.in, "", 1), 1);
      std::string line, c;
      while (ReadExactly(s.out, c, 1) && c != "\n") line += c;
      EXPECT_EQ(line, "C0644 " + std::to_string(data.size()) + " f");
      ASSERT_EQ(write(s.in, "", 1), 1);
      if (!env) {
        EXPECT_EQ(FdTarget(s.pid, 0), "/dev/null");
        EXPECT_EQ(FdTarget(s.pid, 1), "/dev/null");
      } else {
        EXPECT_EQ(FdTarget(s.pid, 1), FdTarget(getpid(), s.out));
      }
      std::string got;
      if (stay) {
        // The whole file, its end mark, and the exit status 0.
        ASSERT_TRUE(ReadExactly(s.out, got, data.size() + 1));
        EXPECT_TRUE(got == data + std::string(1, '\0'));
        ASSERT_EQ(write(s.in, "", 1), 1);
        EndInput(s);
        EXPECT_FALSE(ReadExactly(s.out, got, 1));
        close(s.out);
        EXPECT_EQ(WaitExit(s.pid), 0);
      } else {
        // A client that reads a little and goes: the session ends.
        ASSERT_TRUE(ReadExactly(s.out, got, 100000));
        if (socket) shutdown(s.out, SHUT_RDWR);
        close(s.out);
        close(s.in);
        EXPECT_GE(WaitExit(s.pid), 0);
      }
    }
  }
  (void)!system(("rm -rf '" + root + "' '" + root + ".log'").c_str());
}

// A program that wraps the process and waits for it (a profiler, a
// resource meter) holds the ends of its pipes too: the session still ends,
// with every reply delivered, when the process is done.
TEST(KroHostEndToEnd, AWrapperThatWaitsForTheProcessDoesNotHoldTheSessionOpen) {
  char tmpl[] = "/tmp/kro-e2e-wrap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string wrapper = root + ".sh";
  std::ofstream(wrapper) << "#!/bin/bash\n(exec -a TssSubsys '" << KRO_BINARY_DIR << "/KroServer64' \"$@\")\nexit $?\n";
  chmod(wrapper.c_str(), 0700);
  std::ofstream(root + "/f") << "wrapped";
  signal(SIGPIPE, SIG_IGN);
  Session s = Start({"--root", root, "--log", root + ".log", "--exe", wrapper, "scp", "scp", "-f", "/f"});
  ASSERT_EQ(write(s.in, "\0\0\0", 3), 3);
  close(s.in);
  const std::string out = ReadToEnd(s);
  EXPECT_EQ(out, std::string("C0644 7 f\nwrapped") + '\0');
  EXPECT_EQ(WaitExit(s.pid), 0);
  (void)!system(("rm -rf '" + root + "' '" + root + ".log' '" + wrapper + "'").c_str());
}

// The cryptography module is loaded on its first use, but a missing one still
// ends the session at its start, before anything is served.
TEST(KroHostEndToEnd, AMissingCryptographyModuleEndsTheSessionAtItsStart) {
  // The process alone in a folder of its own: no module next to it.
  char dirTmpl[] = KRO_BINARY_DIR "/kro-nomodule-XXXXXX";
  ASSERT_NE(mkdtemp(dirTmpl), nullptr);
  const std::string dir = dirTmpl;
  const std::string exe = dir + "/KroServer64";
  if (link((std::string(KRO_BINARY_DIR) + "/KroServer64").c_str(), exe.c_str()) != 0) {
    ASSERT_EQ(system(("cp '" KRO_BINARY_DIR "/KroServer64' '" + exe + "'").c_str()), 0);
  }
  const std::string root = dir + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  std::ofstream(root + "/f") << "not to be sent";
  signal(SIGPIPE, SIG_IGN);
  Session s = Start({"--root", root, "--log", dir + "/log", "--exe", exe, "scp", "scp", "-f", "/f"});
  ASSERT_EQ(write(s.in, "\0\0\0", 3), 3);
  close(s.in);
  const std::string out = ReadToEnd(s);
  EXPECT_NE(WaitExit(s.pid), 0);
  EXPECT_EQ(out.find("C0644"), std::string::npos) << out;
  EXPECT_NE(out.find("initialization failure"), std::string::npos) << out;
  std::ifstream f(dir + "/log");
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Failed to load cryptographic provider XeWinCng64.dll"), std::string::npos) << log;
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

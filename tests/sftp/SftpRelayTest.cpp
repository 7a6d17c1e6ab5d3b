// Real sessions through the codec: OpenSSH's sftp and lftp talk to OpenSSH's
// sftp-server through a relay that decodes every packet of both directions
// with SftpDecoder and writes it again with SftpEncoder. The session must
// work as it does without the relay: listings, a download and an upload
// with their bytes intact, mkdir, rename, symlink, remove.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/sftp/SftpTestUtil.h"
#include "tests/net/PeerMissing.h"

// Puts two pump threads between a client process and a server process and then checks the files
// the session leaves behind. The client starts a small shell script as its server command, and
// that script opens two loopback connections: the first accepted carries requests, the second
// replies. Each thread runs Pump in one direction and shares only the atomic counters with the
// other. The end of input travels the same path as the data: client, first connection, server's
// standard input, server exit, second connection. The test therefore waits for the processes and
// joins the threads in that order.
extern char** environ;

namespace {

bool WriteAll(int fd, const unsigned char* p, uint64_t n) {
  while (n) {
    // write may take only part of the buffer: if 60 of 100 bytes go out, p moves on by 60 and the
    // loop comes back for the remaining 40.
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// Moves packets from one descriptor to another through the codec; counts
// them and notes any packet the codec could not carry.
void Pump(int from, int to, std::atomic<int>* packets, std::atomic<int>* faults) {
  // The queue outlives a single read because packet borders and read borders are unrelated: a
  // packet may arrive in pieces, and one read may bring several.
  BytesQueue q;
  OpCx errors;
  for (;;) {
    RefPtr<QtBytes> chunk(new QtBytes);
    chunk->GetWritable().resize(65536);
    const ssize_t n = read(from, chunk->GetWritable().p_, 65536);
    if (n <= 0) break;
    // Cut to what was really read, so that the unused tail of the buffer is not decoded as packet
    // data.
    chunk->GetWritable().resize(static_cast<uint64_t>(n));
    q.Append(chunk);
    for (;;) {
      QtSftpPacket p;
      const SftpDecoder::Result r = SftpDecoder::Decode(q, errors, 3, SftpDecoder::kServerLimit, p, 0);
      // The started packet waits in the queue until the next read adds to it; every complete
      // packet before it has already been passed on.
      if (r == SftpDecoder::kIncomplete) break;
      if (r != SftpDecoder::kDecoded) {
        ++*faults;
        return;
      }
      datavect<unsigned char> out;
      BvectEncodeContext ctx(&out);
      if (SftpEncoder::Encode(ctx, 3, SftpEncoder::kServerMaximum, p, 0) != SftpEncoder::kEncoded) {
        ++*faults;
        return;
      }
      ++*packets;
      if (!WriteAll(to, out.p_, out.s_)) return;
    }
  }
  // Closing the write side hands the end of input to the next reader. Pump thus owns the
  // descriptor it writes to, while the caller closes the one it reads from.
  shutdown(to, SHUT_WR);
  close(to);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Starts argv[0], which must be a full path since posix_spawn does not search PATH. A negative
// descriptor leaves that standard stream inherited; the result is -1 when the start fails.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class SftpRelay : public ::testing::TestWithParam<const char*> {};

TEST_P(SftpRelay, SessionThroughTheCodec) {
  const char* server = "/usr/lib/openssh/sftp-server";
  const std::string clientName = GetParam();
  const std::string clientPath = "/usr/bin/" + clientName;
  if (access(server, X_OK) != 0 || access(clientPath.c_str(), X_OK) != 0) KRO_PEER_MISSING("no sftp-server or " << clientName);
  // Without this, a write to a peer that has already gone would kill the whole test process; now
  // write fails and WriteAll returns false.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kro-sftp-relay-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl, root = dir + "/root", local = dir + "/local";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
  std::string remote(100000, '\0'), upload(70000, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
  // 36, so a block written at the wrong offset shows.
  for (size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>(i * 31 + i / 7);
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 17 + 3);
  WriteFile(root + "/remote.bin", remote);
  WriteFile(local + "/upload.bin", upload);

  // The relay listens on loopback; the client's server command connects
  // its standard streams to it.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname below reads it back for the
  // script.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string wrapper = dir + "/connect.sh";
  // One connection per direction, so that the end of the client's
  // requests reaches the relay as the end of its connection.
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // Descriptor 3 takes the requests and 4 brings the replies. The background cat closes its copy
  // of 3, and the shell closes its own after the second cat; a copy left open would keep the relay
  // from seeing the end of the requests.
  WriteFile(wrapper, "#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/" + port + "\nexec 4<>/dev/tcp/127.0.0.1/" + port +
                         "\ncat <&4 3>&- &\ncat >&3 4<&-\nexec 3>&-\nwait\n");
  chmod(wrapper.c_str(), 0700);
  WriteFile(dir + "/batch", "cd " + root + "\nls -l\nget remote.bin " + local + "/got.bin\nput " + local +
                                "/upload.bin up.bin\nmkdir newdir\nrename up.bin moved.bin\nsymlink moved.bin link.bin\n"
                                "ls -l\nrm link.bin\nrmdir newdir\ndf\n");

  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::vector<std::string> argv =
      clientName == "sftp"
          ? std::vector<std::string>{clientPath, "-q", "-b", dir + "/batch", "-D", wrapper}
          : std::vector<std::string>{clientPath, "-c",
                                     "set sftp:connect-program " + wrapper + "; set net:max-retries 1; "
                                     "open sftp://u:p@localhost; cd " + root + "; cls -l; get remote.bin -o " + local +
                                     "/got.bin; put " + local + "/upload.bin -o up.bin; mkdir newdir; "
                                     "mv up.bin moved.bin; ln -s moved.bin link.bin; cls -l; rm link.bin; rmdir newdir"};
  const pid_t client = Spawn(argv, -1, quiet);
  close(quiet);
  ASSERT_GT(client, 0);
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  const int conn2 = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn2, 0);
  int toServer[2], fromServer[2];
  ASSERT_EQ(pipe2(toServer, O_CLOEXEC), 0);
  // Close-on-exec keeps the server from inheriting the relay's own pipe ends; holding the write
  // end of its own input, it would never read an end of file.
  ASSERT_EQ(pipe2(fromServer, O_CLOEXEC), 0);
  const pid_t srv = Spawn({server, "-d", root}, toServer[0], fromServer[1]);
  ASSERT_GT(srv, 0);
  // The server has its own copies now. If the relay kept fromServer[1] open, the reply pump would
  // wait forever after the server exits.
  close(toServer[0]);
  close(fromServer[1]);

  std::atomic<int> requests{0}, replies{0}, faults{0};
  std::thread up(Pump, conn, toServer[1], &requests, &faults);
  std::thread down(Pump, fromServer[0], conn2, &replies, &faults);
  int status = -1;
  waitpid(client, &status, 0);
  up.join();
  close(conn);
  // The server exits once the request pump has closed its input, and that exit in turn ends the
  // reply pump.
  waitpid(srv, nullptr, 0);
  down.join();
  close(fromServer[0]);
  close(listener);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(requests.load(), 20);
  // INIT counts as a request and VERSION as its reply, so the two totals match.
  EXPECT_EQ(requests.load(), replies.load() + 0) << "every request answered";
  EXPECT_EQ(ReadFile(local + "/got.bin"), remote);
  // Holds only if both the upload and the rename went through.
  EXPECT_EQ(ReadFile(root + "/moved.bin"), upload);
  char target[64] = {};
  EXPECT_EQ(readlink((root + "/link.bin").c_str(), target, sizeof target - 1), -1) << "removed again";
  struct stat st;
  EXPECT_NE(stat((root + "/newdir").c_str(), &st), 0);
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Clients, SftpRelay, ::testing::Values("sftp", "lftp"));

}  // namespace

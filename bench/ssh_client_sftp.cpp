// Bulk SFTP through the SSH client's connection thread against OpenSSH's
// `sftp -B <size> -R 64` to the same sshd (its sftp-server) on 127.0.0.1,
// same cipher, in the same run: a 1 GiB file (--mib) fetched and stored,
// with 32 KiB and 255 KiB requests, 64 in flight on both sides, each run
// timed from connecting to the end (login included on both sides).
// Reported: each side's time and client CPU seconds per GiB and the speed
// ratio (sftp's time / ours; above 1 is faster). CPU is the client's own:
// getrusage of this process for ours (connection thread and the caller
// that reads or writes the local file), wait4 of the sftp child (with its
// ssh child) for the peer; sshd and sftp-server are the same for both and
// left out.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Wait.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpOpen.h"
#include "ssh/client/ConnectionThread.h"
#include "ssh/client/SftpPipeline.h"
#include "tests/ssh/SshClientLogin.h"  // LoginSettings (its .cpp is linked in)
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"

using namespace SshClient;

namespace {

// Starts a private sshd, makes one random source file, then runs a get and a put for each request
// size, first in this process and then in a forked sftp. The in-process path goes from a
// connection thread to an SFTP session, then to an open remote handle and a pipeline whose results
// drive the local file. Each side hands back a Result. The files are compared outside the timed
// span, and a row is marked failed unless both transfers and both compares succeed.
constexpr uint32_t kAccessRead = 0x81;
constexpr uint32_t kAccessWrite = 0x102;
constexpr uint32_t kCreateTruncate = 1;
constexpr uint32_t kOpenExisting = 2;

// User and system time together: 1 s 600000 us of user and 0 s 700000 us of system time give 1 +
// 1300000 / 1e6 = 2.3.
double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Widens char by char, one UTF-16 unit each, which suits the ASCII algorithm names and paths used
// here.
RefPtr<QtStr> Str(const std::string& s) {
  const std::u16string w(s.begin(), s.end());
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

// One side's run: wall-clock seconds and CPU seconds, not yet divided by the size. ok starts
// false, so a run that stops early counts as failed.
struct Result {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

// Makes any attempt to open a profile throw, so a run can't depend on profiles stored on the
// machine.
class NoProfiles : public Profile {
 public:
  RefPtr<ProfileFile> Open(const RefPtr<QtStr>&) override { throw WLitException(u"no profiles"); }
};

// Signals its event at the connection's stop log.
class StopWaiter : public Logger {
 public:
  // A manual-reset event, initially unset: once the stop is logged it stays set, so a wait that
  // begins after the stop still returns at once.
  StopWaiter() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~StopWaiter() override { CloseHandle(m_event); }
  void Log(const RefPtr<SshClient::Log>& e) override {
    if (e->m_type == 1) SetEvent(m_event);
  }
  HANDLE m_event;
};

// Turns an asynchronous operation into a blocking call of at most 60 s. The outcome of the wait is
// not passed on: callers judge success by the handle or status they then find in the operation.
template <class T>
RefPtr<Sftp::DoneEvent<T>> Wait(const RefPtr<Sftp::Session>& s, const RefPtr<Sftp::DoneEvent<T>>& op) {
  s->Send(RefPtr<Sftp::Op>(op.Get()));
  WaitForSingleObject(op->GetEventHandle(), 60000);
  return op;
}

// Opening for write creates or truncates the remote file, while opening for read needs it to
// exist. Returns null when the operation ends without a handle.
RefPtr<QtBytes> OpenRemote(const RefPtr<Sftp::Session>& s, const std::string& path, bool write) {
  RefPtr<Sftp::DoneEvent<Sftp::Open>> op(new Sftp::DoneEvent<Sftp::Open>(RefPtr<QtSftpOpen>(
      new QtSftpOpen(Str(path), write ? kAccessWrite : kAccessRead, write ? kCreateTruncate : kOpenExisting,
                     RefPtr<QtSftpAttrs>(new QtSftpAttrs)))));
  Wait(s, op);
  RefPtr<QtSftpHandle> h = op->GetHandle();
  return h ? RefPtr<QtBytes>(h->m_handle.Get()) : RefPtr<QtBytes>();
}

// True only if a status arrived and its code is 0; a close without a status counts as a failure.
bool CloseRemote(const RefPtr<Sftp::Session>& s, const RefPtr<QtBytes>& h) {
  RefPtr<Sftp::DoneEvent<Sftp::Close>> op(new Sftp::DoneEvent<Sftp::Close>(RefPtr<QtSftpClose>(new QtSftpClose(h))));
  Wait(s, op);
  RefPtr<QtSftpStatus> st = op->GetStatus();
  return st && st->m_statusCode == 0;
}

// Fetches remote into local (get) or stores local as remote (put).
bool Transfer(const RefPtr<Sftp::Session>& s, const std::string& remote, const std::string& local, bool put,
              uint32_t block, uint64_t bytes) {
  RefPtr<QtBytes> h = OpenRemote(s, remote, put);
  if (!h) return false;
  const int fd = open(local.c_str(), put ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0600);
  if (fd < 0) return false;
  uint64_t done = 0;
  bool ok = true;
  {
    // The inner block destroys the pipeline before the remote handle is closed below.
    Sftp::Pipeline p(s, h, 64, block);
    Sftp::Pipeline::Result r;
    if (put) {
      // The file in pieces of 64 blocks, each handed out as its blocks find
      // free places.
      const uint64_t piece = uint64_t(block) * 64;
      uint64_t offset = 0;
      while (ok && offset < bytes) {
        RefPtr<QtBytes> chunk(new QtBytes);
        datavect<unsigned char>& buf = chunk->GetWritable();
        // The last piece may be short. For 1 GiB in 261120-byte blocks a piece is 16711680 bytes:
        // 64 full pieces leave 4194304 bytes for the 65th.
        buf.resize(std::min<uint64_t>(piece, bytes - offset));
        // A short read counts as a failure; clearing ok skips the sending loop and ends the outer
        // one.
        if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(buf.size())) ok = false;
        uint64_t taken = 0;
        while (ok && taken < buf.size()) {
          const SeqPtr<unsigned char> all = chunk->GetData();
          RefPtr<QtBytes> rest(new QtBytes(chunk, SeqPtr<unsigned char>(all.data() + taken, all.size() - taken)));
          // May accept less than it is offered, so taken moves on by n and the next turn offers
          // what remains at the matching file offset.
          const uint64_t n = p.Write(offset + taken, rest);
          taken += n;
          // Nothing accepted means no place is free, so one result has to be collected before
          // trying again. Bytes are added to done when their write is confirmed, not when it is
          // sent.
          if (n == 0) {
            if (!p.WaitNext(r) || r.kind != Sftp::Pipeline::Result::kWritten) ok = false;
            else done += r.length;
          }
        }
        offset += buf.size();
      }
      // The last writes are still in flight once the whole file has been handed over; their
      // results must be collected, or done would fall short of bytes.
      while (ok && p.InFlight()) {
        if (!p.WaitNext(r) || r.kind != Sftp::Pipeline::Result::kWritten) ok = false;
        else done += r.length;
      }
    } else {
      // The range is open-ended, so the server's end of file stops the read and the expected size
      // is checked separately at the end.
      p.Read(0, ~uint64_t(0));
      while (p.WaitNext(r) && r.kind == Sftp::Pipeline::Result::kData) {
        const SeqPtr<unsigned char> d = r.data->GetData();
        // Writing at the block's own offset keeps the local file right in whatever order the
        // blocks arrive.
        if (pwrite(fd, d.data(), d.size(), static_cast<off_t>(r.offset)) != static_cast<ssize_t>(d.size())) ok = false;
        done += d.size();
      }
      // The loop also stops on an error or when no result comes; only an explicit end of file
      // counts as success.
      ok = ok && r.kind == Sftp::Pipeline::Result::kEnd;
    }
  }
  close(fd);
  // CloseRemote stands first so that short-circuiting can't skip it after a failed transfer.
  return CloseRemote(s, h) && ok && done == bytes;
}

Result Ours(const sshdpeer::Sshd& sshd, const logintest::TestKeypair& key, const std::string& cipher,
            const std::string& remote, const std::string& local, bool put, uint32_t block, uint64_t bytes) {
  // The login name is the account running the bench, with root as the fallback when it has no
  // passwd entry.
  const passwd* pw = getpwuid(geteuid());
  RefPtr<Settings> s = logintest::LoginSettings(pw ? pw->pw_name : "root",
                                                {RefPtr<Auth>(new PkKeypairAuth({2, 1}, key.keypair, false))});
  s->m_connect->m_port = static_cast<uint16_t>(sshd.Port());
  s->m_kexAlgs = Str("curve25519-sha256");
  s->m_hostKeyAlgs = Str("ssh-ed25519");
  s->m_encrAlgs = Str(cipher);
  s->m_macAlgs = Str("hmac-sha2-256");
  s->m_comprAlgs = Str("none");
  s->m_version = Str("bench");
  s->m_noGlobalSettings = true;
  const std::string blob = sshd.HostKeyBlob("ed25519");
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  // Supplies the test server's own ed25519 key as the known host key, matching the one host key
  // algorithm allowed above.
  s->m_hostKeys.push_back(b.Get());

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  Result r;
  // Declared outside the block below, because its event is still needed after the connection
  // thread has been released.
  RefPtr<StopWaiter> stopped(new StopWaiter);
  {
    ThreadHolder t;
    ConnectionThread::Create(t);
    t->SetSettings(s);
    t->SetProfile(RefPtr<Profile>(new NoProfiles));
    t->SetLogger(RefPtr<Logger>(stopped.Get()));
    t->SelectInterfaces(ConnectionThread::kSftpStarter);
    t->Start();
    RefPtr<Sftp::Session::Starter> starter = t->GetSftpStarter();
    if (starter) {
      RefPtr<Sftp::Session> session(new Sftp::Session);
      session->Start(starter, RefPtr<QtStr>(), 0);
      // At most 300 waits of 100 ms, so about 30 s; the callbacks event cuts a wait short when
      // something happens.
      for (int i = 0; i < 300 && session->GetState(true) < 4; ++i)
        WaitForSingleObject(session->GetCallbacksEvent(), 100);
      // The version test comes first, so no transfer is tried on a session that did not come up.
      r.ok = session->GetVersion() == 3 && Transfer(session, remote, local, put, block, bytes);
    }
    // The connection ends when the owner lets go; its stop event closes
    // the run.
    t.Reset();
    WaitForSingleObject(stopped->m_event, 30000);
  }
  // Read after the stop event, so closing the connection is part of the time, as sftp's exit is
  // for the peer.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  r.cpu = CpuSeconds(after) - CpuSeconds(before);
  return r;
}

Result Peer(const sshdpeer::Sshd& sshd, const std::string& keyFile, const std::string& cipher,
            const std::string& batch, uint32_t block) {
  const std::string port = std::to_string(sshd.Port());
  const std::string c = "Ciphers=" + cipher, b = std::to_string(block);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    // Batch mode echoes its commands to stdout, which would mix with the result table; stderr
    // stays visible.
    dup2(out, 1);
    execlp("sftp", "sftp", "-q", "-B", b.c_str(), "-R", "64", "-b", batch.c_str(), "-P", port.c_str(), "-i",
           keyFile.c_str(), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
           "BatchMode=yes", "-o", c.c_str(), "-o", "MACs=hmac-sha2-256", "127.0.0.1", (char*)nullptr);
    // Reached only if exec fails. The status 127 makes ok false in the parent, and _exit avoids
    // flushing stdio buffers copied from it.
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = CpuSeconds(ru);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool SameFile(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  std::string cipher = "aes128-gcm@openssh.com";
  // The bound i + 1 < argc guarantees a value after each option; an option given last is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--cipher") cipher = argv[i + 1];
  }
  const uint64_t bytes = mib << 20;
  const logintest::TestKeypair key = logintest::MakeTestKeypair(u"ssh-ed25519");
  char t[] = "/tmp/kro-bench-sftp-XXXXXX";
  const std::string dir = mkdtemp(t) ? t : "/tmp";
  const std::string keyFile = dir + "/peer_key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile).c_str()) != 0) return 1;
  // Both public keys are authorized: the in-memory one for this client and the key file's for
  // sftp. The temporary stream closes at the end of the statement, so the file is complete before
  // sshd starts.
  std::ofstream(dir + "/authorized_keys") << key.authorizedLine << "\n" << sshdpeer::ReadFile(keyFile + ".pub");
  sshdpeer::Sshd sshd;
  if (!sshd.Start("AuthorizedKeysFile " + dir + "/authorized_keys\nSubsystem sftp /usr/lib/openssh/sftp-server\n")) {
    fprintf(stderr, "sshd: %s\n", sshd.Why().c_str());
    return 1;
  }
  const std::string source = dir + "/source.bin";
  // With random content, a block lost or written at the wrong offset shows up in the compare.
  if (std::system(("head -c " + std::to_string(bytes) + " /dev/urandom > '" + source + "'").c_str()) != 0) return 1;
  const double gib = double(bytes) / double(1ull << 30);
  printf("cipher %s, %llu MiB\n", cipher.c_str(), (unsigned long long)mib);
  printf("%-9s %8s %9s %9s %12s %12s %7s\n", "direction", "request", "ours s", "sftp s", "ours cpu/GiB",
         "sftp cpu/GiB", "ratio");
  for (uint32_t block : {32768u, 261120u}) {
    for (int put = 0; put <= 1; ++put) {
      // The server runs on this machine, so its "remote" paths are local files too and SameFile
      // can read the result of a put directly.
      const std::string remote = dir + (put ? "/put-ours.bin" : "/source.bin");
      const std::string local = dir + (put ? "/source.bin" : "/get-ours.bin");
      const Result ours = Ours(sshd, key, cipher, remote, local, put != 0, block, bytes);
      const bool oursSame = SameFile(source, put ? remote : local);
      const std::string batch = dir + "/batch";
      std::ofstream(batch) << (put ? "put " + source + " " + dir + "/put-peer.bin\n"
                                   : "get " + source + " " + dir + "/get-peer.bin\n");
      const Result peer = Peer(sshd, keyFile, cipher, batch, block);
      const bool peerSame = SameFile(source, dir + (put ? "/put-peer.bin" : "/get-peer.bin"));
      printf("%-9s %8u %9.2f %9.2f %12.2f %12.2f %7.2f%s\n", put ? "put" : "get", block, ours.seconds, peer.seconds,
             ours.cpu / gib, peer.cpu / gib, peer.seconds / ours.seconds,
             ours.ok && oursSame && peer.ok && peerSame ? "" : "  (failed)");
      fflush(stdout);
      // Removing the copies keeps a leftover from one round from passing the compare in a later
      // round whose transfer failed. Each round makes only two of the four, and removing a missing
      // file does no harm.
      std::remove((dir + "/get-ours.bin").c_str());
      std::remove((dir + "/get-peer.bin").c_str());
      std::remove((dir + "/put-ours.bin").c_str());
      std::remove((dir + "/put-peer.bin").c_str());
    }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

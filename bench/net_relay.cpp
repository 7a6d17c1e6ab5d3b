// Bytes relayed by the socket reader and writer between two loopback TCP
// connections, against socat relaying the same bytes in the same run:
//   source: head -c N /dev/zero | socat -u - TCP:127.0.0.1:P
//   sink:   socat -u TCP-LISTEN:Q OPEN:/dev/null
// The relay in the middle is either a reader feeding a writer (one
// controller, one thread) or `socat TCP-LISTEN:P TCP:127.0.0.1:Q`. Prints
// both times and the ratio socat/ours (above 1: faster than socat), then the
// rate the writer achieves under a bandwidth limit as a ratio of the limit,
// over the whole run and after the limiter's initial burst allowance.
// Both ways: the same amount of pseudo-random bytes goes each way at once
// through one relay (two readers and two writers on one controller, or the
// same socat), end points `cat stream | socat - TCP:... | openssl dgst` on
// either side (the streams are files of AES-CTR bytes made first);
// the SHA-256 of what each side received must equal that of what the other
// side sent, and the times give a second ratio socat/ours.
// Options: --mib N (default 1024), --limit-mib-per-s R (default 4),
// --limited-mib M (default 64), --no-limit, --no-both-ways.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/NetAddress.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtError.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

// A port on which nothing listens now (bound once, then closed).
uint16_t FreePort() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  NetAddress a;
  a.SetLocalHost(1);
  SOCKADDR_STORAGE ss;
  int len = sizeof ss;
  a.GetSockAddr(&ss, &len);
  bind(s, reinterpret_cast<SOCKADDR*>(&ss), len);
  len = sizeof ss;
  getsockname(s, reinterpret_cast<SOCKADDR*>(&ss), &len);
  a.FromSockAddr(reinterpret_cast<SOCKADDR*>(&ss));
  closesocket(s);
  return static_cast<uint16_t>(a.m_port);
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
SOCKET ListenLoopback(uint16_t* port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  NetAddress a;
  a.SetLocalHost(1);
  SOCKADDR_STORAGE ss;
  int len = sizeof ss;
  a.GetSockAddr(&ss, &len);
  bind(s, reinterpret_cast<SOCKADDR*>(&ss), len);
  listen(s, 4);
  len = sizeof ss;
  getsockname(s, reinterpret_cast<SOCKADDR*>(&ss), &len);
  a.FromSockAddr(reinterpret_cast<SOCKADDR*>(&ss));
  *port = static_cast<uint16_t>(a.m_port);
  return s;
}

// The root of the relay: adds a reader feeding a writer for each direction,
// then collects the writers' counts and any error until all have ended.
// A socket that carries both directions goes as one QtSocket to its reader
// and to the writer that sends on it.
class RelayRoot : public StrellComponent {
 public:
  struct Direction {
    RefPtr<QtSocket> from, to;
  };
  RelayRoot(std::vector<Direction> directions, uint64_t limit, Clock::time_point start,
            std::vector<std::pair<double, uint64_t>>* counts, std::string* error)
      : m_errIn(this), m_countIn(this), m_directions(std::move(directions)), m_limit(limit), m_start(start),
        m_counts(counts), m_error(error) {}

  void SetUpChildren() override {
    StrellCtlST* ctl = GetController();
    int n = 0;
    for (const Direction& d : m_directions) {
      auto* r = new StrellSocketReader(0x10000);
      auto* w = new StrellSocketWriter(0x10000, 0x10000);
      StrellLinks rl;
      rl.Add(&r->m_dataOut, &w->m_dataIn);
      rl.Add(&r->m_eofOut, &w->m_eofIn);
      rl.Add(&r->GetErrorOutPort(), &m_errIn);
      ncwstring readerName(u"reader"), writerName(u"writer");
      readerName.push_back(static_cast<WCHAR>(u'0' + n));
      writerName.push_back(static_cast<WCHAR>(u'0' + n++));
      ctl->AddComponent(OwnPtr<StrellComponent>(r), readerName.AsSeq(), rl, ComponentRole::Dependent);
      StrellLinks wl;
      wl.Add(&w->GetErrorOutPort(), &m_errIn);
      if (m_limit) wl.Add(&w->m_countOut, &m_countIn);
      ctl->AddComponent(OwnPtr<StrellComponent>(w), writerName.AsSeq(), wl, ComponentRole::Dependent);
      ctl->Deliver(&r->m_socketIn, RefPtr<Quantum>(d.from.Get()));
      ctl->Deliver(&w->m_socketIn, RefPtr<Quantum>(d.to.Get()));
      if (m_limit) {
        RefPtr<QtBandwidthCtrl> bw(new QtBandwidthCtrl);
        bw->m_maxBytesPerSecond = m_limit;
        ctl->Deliver(&w->m_bandwidthIn, RefPtr<Quantum>(bw.Get()));
      }
    }
    m_directions.clear();
  }

  void Run() override {
    InPort* ins[2] = {&m_errIn, &m_countIn};
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(ins, 2);
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins, 2)) {
        if (RefPtr<QtBytesCount> c = q.DynCast<QtBytesCount>())
          m_counts->emplace_back(std::chrono::duration<double>(Clock::now() - m_start).count(), c->m_bytesCount);
        if (RefPtr<QtError> e = q.DynCast<QtError>()) {
          const SeqPtr<WCHAR> d = e->m_desc->AsSeq();
          for (uint64_t i = 0; i < d.size(); ++i) m_error->push_back(static_cast<char>(d[i]));
        }
      }
    }
  }

 private:
  AutoInPort<QtError> m_errIn;
  AutoInPort<QtBytesCount> m_countIn;
  std::vector<Direction> m_directions;
  uint64_t m_limit;
  Clock::time_point m_start;
  std::vector<std::pair<double, uint64_t>>* m_counts;
  std::string* m_error;
};

int Spawn(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

int Wait(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool Listening(uint16_t port) {
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "grep -qi ' 0100007F:%04X 00000000:0000 0A ' /proc/net/tcp", port);
  return std::system(cmd) == 0;
}

void WaitListening(uint16_t port) {
  for (int i = 0; i < 500 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

SOCKET ConnectTo(uint16_t port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  NetAddress a;
  a.SetLocalHost(1);
  a.m_port = port;
  SOCKADDR_STORAGE ss;
  int len = sizeof ss;
  a.GetSockAddr(&ss, &len);
  if (connect(s, reinterpret_cast<SOCKADDR*>(&ss), len) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

std::string Source(uint64_t bytes, uint16_t port) {
  return "head -c " + std::to_string(bytes) + " /dev/zero | socat -u -b65536 - TCP:127.0.0.1:" + std::to_string(port);
}

std::string Sink(uint16_t port) {
  return "socat -u -b65536 TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:/dev/null";
}

struct Counted {
  double seconds = 0;
  std::vector<std::pair<double, uint64_t>> counts;  // (seconds, total) of the writer
  std::string error;
};

// Our relay: a reader on the accepted connection feeding a writer on the
// connection to the sink; with a limit, the writer is throttled.
Counted OurRelay(uint64_t bytes, uint64_t limit) {
  Counted out;
  const uint16_t sinkPort = FreePort();
  const int sink = Spawn(Sink(sinkPort));
  WaitListening(sinkPort);
  uint16_t port = 0;
  const SOCKET listening = ListenLoopback(&port);
  const int source = Spawn(Source(bytes, port));
  const SOCKET in = accept(listening, nullptr, nullptr);
  closesocket(listening);
  const SOCKET outSocket = ConnectTo(sinkPort);
  const auto start = Clock::now();
  {
    StrellCtlST ctl;
    std::vector<RelayRoot::Direction> one{{QtSocket::Create(in), QtSocket::Create(outSocket)}};
    ctl.AddComponent(OwnPtr<StrellComponent>(new RelayRoot(std::move(one), limit, start, &out.counts, &out.error)), u"relay");
    ctl.Run();
  }
  Wait(sink);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Wait(source);
  return out;
}

double SocatRelay(uint64_t bytes) {
  const uint16_t sinkPort = FreePort();
  const uint16_t relayPort = FreePort();
  const int sink = Spawn(Sink(sinkPort));
  WaitListening(sinkPort);
  const int relay = Spawn("socat -b65536 TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr TCP:127.0.0.1:" +
                          std::to_string(sinkPort));
  WaitListening(relayPort);
  const auto start = Clock::now();
  const int source = Spawn(Source(bytes, relayPort));
  Wait(sink);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Wait(source);
  Wait(relay);
  return seconds;
}

// --- Both ways ------------------------------------------------------------

// Pseudo-random bytes, a different stream per key (AES-128-CTR of zeros),
// written to a file once: the end points then read them from the page cache.
void MakeStream(uint64_t bytes, const char* key, const std::string& file) {
  Wait(Spawn(std::string("openssl enc -aes-128-ctr -nosalt -bufsize 1048576 -K ") + key +
             " -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null | head -c " + std::to_string(bytes) + " > " +
             file));
}

constexpr const char* kKeyA = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKeyB = "f0e0d0c0b0a090807060504030201000";
constexpr const char* kSha256 = "openssl dgst -sha256 -r";

std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  return out.substr(0, out.find(' '));
}

std::string Sha256OfFile(const std::string& file, const std::string& out) {
  Wait(Spawn(std::string(kSha256) + " < " + file + " > " + out));
  return ReadFile(out);
}

struct BothWays {
  double seconds = 0;
  std::string toB, toA;  // SHA-256 of what B and A received
  std::string error;
};

// B sends its stream from sinkPort and A its own to the relay at relayPort;
// each side hashes what it receives. relay(startA, error) sets up the middle
// once B listens, starts A and returns A's process; the time runs until
// both sides have all they get.
template <class Relay>
BothWays RunBothWays(uint64_t bytes, const std::string& dir, uint16_t sinkPort, uint16_t relayPort, Relay relay) {
  BothWays out;
  const std::string socat = "socat -b65536 -t60 ";
  const int b = Spawn("cat " + dir + "/streamB | " + socat + "TCP-LISTEN:" + std::to_string(sinkPort) +
                      ",bind=127.0.0.1,reuseaddr - | " + kSha256 + " > " + dir + "/b");
  WaitListening(sinkPort);
  const auto start = Clock::now();
  auto startA = [&] {
    return Spawn("cat " + dir + "/streamA | " + socat + "- TCP:127.0.0.1:" + std::to_string(relayPort) + " | " + kSha256 +
                 " > " + dir + "/a");
  };
  const int a = relay(startA, &out.error);
  Wait(a);
  Wait(b);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.toB = ReadFile(dir + "/b");
  out.toA = ReadFile(dir + "/a");
  return out;
}

BothWays OurBothWays(uint64_t bytes, const std::string& dir) {
  const uint16_t sinkPort = FreePort();
  uint16_t port = 0;
  const SOCKET listening = ListenLoopback(&port);
  return RunBothWays(bytes, dir, sinkPort, port, [&](auto startA, std::string* error) {
    const int a = startA();
    const SOCKET fromA = accept(listening, nullptr, nullptr);
    closesocket(listening);
    const SOCKET toB = ConnectTo(sinkPort);
    std::vector<RelayRoot::Direction> both;
    {
      RefPtr<QtSocket> sa = QtSocket::Create(fromA), sb = QtSocket::Create(toB);
      both = {{sa, sb}, {sb, sa}};
    }
    std::vector<std::pair<double, uint64_t>> counts;
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new RelayRoot(std::move(both), 0, Clock::now(), &counts, error)), u"relay");
    ctl.Run();
    return a;
  });
}

BothWays SocatBothWays(uint64_t bytes, const std::string& dir) {
  const uint16_t sinkPort = FreePort();
  const uint16_t relayPort = FreePort();
  int relay = -1;
  BothWays out = RunBothWays(bytes, dir, sinkPort, relayPort, [&](auto startA, std::string*) {
    relay = Spawn("socat -b65536 -t60 TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr TCP:127.0.0.1:" +
                  std::to_string(sinkPort));
    WaitListening(relayPort);
    return startA();
  });
  Wait(relay);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024, limitMib = 4, limitedMib = 64;
  bool withLimit = true, bothWays = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--limit-mib-per-s") && i + 1 < argc) {
      limitMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--limited-mib") && i + 1 < argc) {
      limitedMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--no-limit")) {
      withLimit = false;
    } else if (!std::strcmp(argv[i], "--no-both-ways")) {
      bothWays = false;
    }
  }
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "socat is needed as the peer\n");
    return 1;
  }
  const uint64_t bytes = mib << 20;
  const Counted ours = OurRelay(bytes, 0);
  const double socat = SocatRelay(bytes);
  std::printf("relay of %llu MiB: reader+writer %.3f s (%.0f MiB/s), socat %.3f s (%.0f MiB/s), ratio socat/ours %.2f%s%s\n",
              static_cast<unsigned long long>(mib), ours.seconds, mib / ours.seconds, socat, mib / socat,
              socat / ours.seconds, ours.error.empty() ? "" : ", error: ", ours.error.c_str());
  if (bothWays) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      std::fprintf(stderr, "openssl is needed for the run both ways\n");
      return 1;
    }
    char dirTemplate[] = "/tmp/bench-net-relay-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    MakeStream(bytes, kKeyA, dir + "/streamA");
    MakeStream(bytes, kKeyB, dir + "/streamB");
    const std::string sentA = Sha256OfFile(dir + "/streamA", dir + "/sa");
    const std::string sentB = Sha256OfFile(dir + "/streamB", dir + "/sb");
    const BothWays o = OurBothWays(bytes, dir);
    const BothWays x = SocatBothWays(bytes, dir);
    const bool ourOk = o.toB == sentA && o.toA == sentB && o.error.empty();
    const bool socatOk = x.toB == sentA && x.toA == sentB;
    std::printf("both ways, %llu MiB each way: reader+writer %.3f s, socat %.3f s, ratio socat/ours %.2f; sha256 %s (ours), %s (socat)%s%s\n",
                static_cast<unsigned long long>(mib), o.seconds, x.seconds, x.seconds / o.seconds,
                ourOk ? "equal" : "DIFFERENT", socatOk ? "equal" : "DIFFERENT", o.error.empty() ? "" : ", error: ",
                o.error.c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
    if (!ourOk) return 2;
  }
  if (withLimit) {
    const uint64_t limit = limitMib << 20;
    const Counted limited = OurRelay(limitedMib << 20, limit);
    const double whole = (static_cast<double>(limitedMib << 20) / limited.seconds) / static_cast<double>(limit);
    // After the burst allowance (7.5 s worth of the limit) the rate is held.
    double steady = 0;
    const double burst = 7.5 * static_cast<double>(limit);
    for (size_t i = 0; i < limited.counts.size(); ++i) {
      if (static_cast<double>(limited.counts[i].second) < burst) continue;
      const auto& first = limited.counts[i];
      const auto& last = limited.counts.back();
      if (last.first > first.first) steady = (last.second - first.second) / (last.first - first.first) / static_cast<double>(limit);
      break;
    }
    std::printf("limit %llu MiB/s over %llu MiB: achieved/limit %.2f overall (burst included), %.2f after the burst%s%s\n",
                static_cast<unsigned long long>(limitMib), static_cast<unsigned long long>(limitedMib), whole, steady,
                limited.error.empty() ? "" : ", error: ", limited.error.c_str());
  }
  return 0;
}

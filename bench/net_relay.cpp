// Bytes relayed by the socket reader and writer between two loopback TCP
// connections, against socat relaying the same bytes in the same run:
//   source: head -c N /dev/zero | socat -u - TCP:127.0.0.1:P
//   sink:   socat -u TCP-LISTEN:Q OPEN:/dev/null
// The relay in the middle is either a reader feeding a writer (one
// controller, one thread) or `socat TCP-LISTEN:P TCP:127.0.0.1:Q`. Prints
// both times and the ratio socat/ours (above 1: faster than socat), then the
// rate the writer achieves under a bandwidth limit as a ratio of the limit,
// over the whole run and after the limiter's initial burst allowance.
// Options: --mib N (default 1024), --limit-mib-per-s R (default 4),
// --limited-mib M (default 64), --no-limit.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

// The root of the relay: adds the reader and writer, then collects the
// writer's counts and any error until both have ended.
class RelayRoot : public StrellComponent {
 public:
  RelayRoot(SOCKET in, SOCKET out, uint64_t limit, Clock::time_point start, std::vector<std::pair<double, uint64_t>>* counts,
            std::string* error)
      : m_errIn(this), m_countIn(this), m_in(in), m_out(out), m_limit(limit), m_start(start), m_counts(counts), m_error(error) {}

  void SetUpChildren() override {
    StrellCtlST* ctl = GetController();
    auto* r = new StrellSocketReader(0x10000);
    auto* w = new StrellSocketWriter(0x10000, 0x10000);
    StrellLinks rl;
    rl.Add(&r->m_dataOut, &w->m_dataIn);
    rl.Add(&r->m_eofOut, &w->m_eofIn);
    rl.Add(&r->GetErrorOutPort(), &m_errIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(r), u"reader", rl, ComponentRole::Dependent);
    StrellLinks wl;
    wl.Add(&w->GetErrorOutPort(), &m_errIn);
    if (m_limit) wl.Add(&w->m_countOut, &m_countIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(w), u"writer", wl, ComponentRole::Dependent);
    ctl->Deliver(&r->m_socketIn, RefPtr<Quantum>(QtSocket::Create(m_in).Get()));
    ctl->Deliver(&w->m_socketIn, RefPtr<Quantum>(QtSocket::Create(m_out).Get()));
    if (m_limit) {
      RefPtr<QtBandwidthCtrl> bw(new QtBandwidthCtrl);
      bw->m_maxBytesPerSecond = m_limit;
      ctl->Deliver(&w->m_bandwidthIn, RefPtr<Quantum>(bw.Get()));
    }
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
  SOCKET m_in, m_out;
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
    ctl.AddComponent(OwnPtr<StrellComponent>(new RelayRoot(in, outSocket, limit, start, &out.counts, &out.error)), u"relay");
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

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024, limitMib = 4, limitedMib = 64;
  bool withLimit = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--limit-mib-per-s") && i + 1 < argc) {
      limitMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--limited-mib") && i + 1 < argc) {
      limitedMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--no-limit")) {
      withLimit = false;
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

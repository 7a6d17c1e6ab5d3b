// A root component for the network component tests and fuzz targets: it creates the
// component under test as its child in setUp, runs an optional body, and
// then collects every quantum that reaches its in-ports (in arrival order)
// until its children are gone. onQuantum may react to each one.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/QtSocket.h"
#include "framework/QtVect.h"
#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBindAck.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtAccepted.h"
#include "framework/quanta/QtConnected.h"
#include "framework/quanta/QtListenPort.h"
#include "framework/quanta/QtConnectProxySuccess.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtTrigger.h"
#include "platform/Sockets.h"

namespace nettest {

// Runs a component graph under a test root and hands back what came out of it, with text helpers
// and loopback sockets to feed it. RunGraph gives a NetRoot to a controller; SetUpChildren calls
// the caller's set-up function, which can add components through Child and link their ports to the
// root's. Run then loops over the in-ports, keeping each quantum and passing it to the callback.
// RunGraph's own callback also puts each quantum into a local vector, since the root does not
// outlive the controller; Pick filters that vector by type.
inline std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  // Only the low byte of a unit is kept: U+00E9 becomes E9, but U+20AC becomes AC, so Wide
  // restores the text only up to U+00FF.
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

inline std::u16string Wide(const std::string& s) {
  std::u16string w;
  // The step through unsigned char prevents sign extension: where char is signed, byte E9 would
  // otherwise become FFE9 instead of 00E9.
  for (char c : s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return w;
}

inline RefPtr<QtStr> Str(const std::string& s) {
  const std::u16string w = Wide(s);
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

inline RefPtr<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

inline std::string TextOf(const QtBytes& b) {
  const SeqPtr<unsigned char> d = b.GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

class NetRoot : public StrellComponent {
 public:
  using Fn = std::function<void(NetRoot&)>;
  using OnQuantum = std::function<void(NetRoot&, const RefPtr<Quantum>&)>;

  // The set-up function is required, because SetUpChildren calls it without a test; body and
  // onQuantum may be null and are then skipped.
  NetRoot(Fn setUp, Fn body = nullptr, OnQuantum onQuantum = nullptr)
      : errIn(this), strIn(this), sockIn(this), connIn(this), ackIn(this), bytesIn(this), eofIn(this),
        countIn(this), rateIn(this), vecIn(this), succIn(this), portIn(this), acceptedIn(this), trigIn(this), bytesOut(this), eofOut(this), abortOut(this), bwOut(this),
        strOut(this), trigOut(this), m_setUp(std::move(setUp)), m_body(std::move(body)), m_on(std::move(onQuantum)) {}

  void SetUpChildren() override { m_setUp(*this); }
  void Run() override {
    if (m_body) m_body(*this);
    // A new in-port needs an entry here as well as a member, and the count 14 stands in the array
    // and in both calls; a port left out is not read by this loop.
    InPort* ins[14] = {&errIn, &strIn, &sockIn, &connIn, &ackIn, &bytesIn, &eofIn, &countIn, &rateIn, &vecIn, &succIn, &portIn, &acceptedIn, &trigIn};
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(ins, 14);
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins, 14)) {
        // Stored before the callback runs, so the callback already finds this quantum as the last
        // element of got.
        got.push_back(q);
        if (m_on) m_on(*this, q);
      }
    }
  }

  // Ownership of c passes on through the OwnPtr, so the returned pointer is only borrowed and must
  // not be deleted. The error port is linked to errIn here, so callers pass only the other links.
  template <class C>
  C* Child(const char16_t* name, C* c, StrellLinks links = StrellLinks()) {
    links.Add(&c->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(name), links, ComponentRole::Dependent);
    return c;
  }

  template <class Q>
  std::vector<RefPtr<Q>> All() const {
    std::vector<RefPtr<Q>> out;
    for (const auto& q : got)
      if (RefPtr<Q> x = q.DynCast<Q>()) out.push_back(x);
    return out;
  }

  std::vector<RefPtr<Quantum>> got;
  AutoInPort<QtError> errIn;
  AutoInPort<QtStr> strIn;
  AutoInPort<QtSocket> sockIn;
  AutoInPort<QtConnected> connIn;
  AutoInPort<QtBindAck> ackIn;
  AutoInPort<QtBytes> bytesIn;
  AutoInPort<QtEof> eofIn;
  AutoInPort<QtBytesCount> countIn;
  AutoInPort<QtDataRate> rateIn;
  AutoInPort<QtVectS<QtBytes>> vecIn;
  AutoInPort<QtConnectProxySuccess> succIn;
  AutoInPort<QtListenPort> portIn;
  AutoInPort<QtAccepted> acceptedIn;
  AutoInPort<QtTrigger> trigIn;
  AutoOutPort<QtBytes> bytesOut;
  AutoOutPort<QtEof> eofOut;
  AutoOutPort<QtAbort> abortOut;
  AutoOutPort<QtBandwidthCtrl> bwOut;
  AutoOutPort<QtStr> strOut;
  AutoOutPort<QtTrigger> trigOut;

 private:
  Fn m_setUp, m_body;
  OnQuantum m_on;
};

// Runs a graph under the root until everything has ended; the root's
// collection is copied out (the controller deletes the root).
inline std::vector<RefPtr<Quantum>> RunGraph(NetRoot::Fn setUp, NetRoot::Fn body = nullptr,
                                             NetRoot::OnQuantum on = nullptr) {
  // Declared before the controller and so destroyed after it; the lambda below refers to got and
  // on by reference, and both outlive the run.
  std::vector<RefPtr<Quantum>> got;
  StrellCtlST ctl;
  NetRoot* root = new NetRoot(std::move(setUp), std::move(body), [&](NetRoot& self, const RefPtr<Quantum>& q) {
    got.push_back(q);
    if (on) on(self, q);
  });
  ctl.AddComponent(OwnPtr<StrellComponent>(root), u"root");
  ctl.Run();
  return got;
}

template <class Q>
std::vector<RefPtr<Q>> Pick(const std::vector<RefPtr<Quantum>>& got) {
  std::vector<RefPtr<Q>> out;
  for (const auto& q : got)
    if (RefPtr<Q> x = q.DynCast<Q>()) out.push_back(x);
  return out;
}

// A listening TCP socket on a loopback address (port chosen by the
// system), through the platform's own socket functions.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  // With v6 set, v4addr and wanted are ignored: the address is ::1 and the port stays 0.
  explicit Listener(bool v6 = false, const char* v4addr = "127.0.0.1", uint16_t wanted = 0) {
    s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKADDR_STORAGE ss{};
    int len;
    if (v6) {
      SOCKADDR_IN6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr.u.Byte[15] = 1;
      std::memcpy(&ss, &a, sizeof a);
      len = sizeof a;
    } else {
      SOCKADDR_IN a{};
      a.sin_family = AF_INET;
      // The port field is big-endian, so on a little-endian host the bytes are swapped: 8080 is
      // 0x1F90 and is stored as 0x901F. The default 0 stays 0.
      a.sin_port = static_cast<uint16_t>((wanted >> 8) | (wanted << 8));
      unsigned b[4] = {};
      std::sscanf(v4addr, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
      for (int i = 0; i < 4; ++i) a.sin_addr.S_un.Byte[i] = static_cast<BYTE>(b[i]);
      std::memcpy(&ss, &a, sizeof a);
      len = sizeof a;
    }
    bind(s, reinterpret_cast<SOCKADDR*>(&ss), len);
    listen(s, 16);
    SOCKADDR_STORAGE bound{};
    int blen = sizeof bound;
    getsockname(s, reinterpret_cast<SOCKADDR*>(&bound), &blen);
    uint16_t p;
    // The port lies at byte offset 2 in both the IPv4 and the IPv6 address structure, so one copy
    // serves both families.
    std::memcpy(&p, reinterpret_cast<char*>(&bound) + 2, 2);
    port = static_cast<uint16_t>((p >> 8) | (p << 8));
  }
  ~Listener() { Close(); }
  void Close() {
    if (s != INVALID_SOCKET) closesocket(s);
    // Marks the socket as closed, so the destructor does nothing after an explicit Close.
    s = INVALID_SOCKET;
  }
};

// A port on which nothing listens (bound once, then closed).
inline uint16_t ClosedPort() {
  Listener l;
  const uint16_t p = l.port;
  l.Close();
  return p;
}

}  // namespace nettest

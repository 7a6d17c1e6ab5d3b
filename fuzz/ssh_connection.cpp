// The connection component under arbitrary connection-protocol packets
// (messages 80 to 100) after a login: one channel opened locally (number
// 0), a factory that accepts every channel the peer opens and a handler
// factory for global requests named "h". Whatever comes, the connection
// either goes on or ends with a protocol error (class 7, code 2) or an
// inconsistency of its own (class 1), and never loops for long.
// Input: packets, each a byte (its message number is 80 plus the byte
// modulo 21), a 2-byte big-endian length and the payload.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SshRig.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshConnection.h"
#include "ssh/connection/StrellSshRequestHandler.h"

using namespace sshtest;

namespace {

// Set once the input is fed: the channels go (without a close of their
// own), so that the connection ends when nothing can reach it any more.
bool g_stop = false;

// Opens (locally) or accepts (peer-opened), answers requests that want a
// reply, takes everything and closes when the peer does.
class SinkChannel : public StrellSshChannel {
 public:
  explicit SinkChannel(bool local) : m_local(local) {}
  void RunChannel() override {
    StrellCtlST* ctl = GetController();
    if (m_local) {
      RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
      open->m_type = RefPtrConst<QtStr>(Str("session").Get());
      PutQuantum(m_outOpen, open);
    }
    InPort* ins[] = {&m_inOpen, &m_inOpenCfm, &m_inOpenFailure, &m_inData,
                     &m_inEof,  &m_inClose,   &m_inRequest,     &m_inResponse};
    const uint64_t nIns = sizeof ins / sizeof ins[0];
    for (;;) {
      RefPtr<Quantum> q = ctl->GetQuantum(ins, nIns);
      if (!q) {
        if (g_stop) return;
        ctl->AddTimerIn(1, TimerType::Hard);
        ctl->WaitInPort(ins, nIns);
        continue;
      }
      if (q.DynCast<QtSshChannelOpen>()) PutQuantum(m_outOpenCfm, RefPtr<QtSshChannelOpenCfm>(new QtSshChannelOpenCfm));
      if (QtSshRequest* r = q.DynCast<QtSshRequest>(); r && r->m_wantReply)
        PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, RefPtrConst<QtBytes>())));
      if (q.DynCast<QtSshChannelData>()) PutQuantum(m_outData, q);
      if (IsQtSshChannelClose(q.Get())) {
        PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
        return;
      }
    }
  }

 private:
  bool m_local;
};

struct Local : SshLocalChannelFactory {
  OwnPtr<StrellComponent> CreateChannel() override { return OwnPtr<StrellComponent>(new SinkChannel(true)); }
};

struct Remote : SshRemoteChannelFactory {
  bool HandlesOpen(const QtSshChannelOpen&) const override { return true; }
  OwnPtr<StrellComponent> CreateChannel() override { return OwnPtr<StrellComponent>(new SinkChannel(false)); }
};

class Handler : public StrellSshRequestHandler {
 public:
  void Run() override {
    InPort* in = &m_inRequest;
    RefPtr<QtSshRequest> r(GetController()->WaitQuantum(&in, 1).DynCast<QtSshRequest>());
    if (r->m_wantReply) PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(true, r->m_data)));
  }
};

struct Handlers : SshRequestHandlerFactory {
  bool HandlesRequest(const QtSshRequest& r) const override { return Narrow(r.m_name->AsSeq()) == "h"; }
  OwnPtr<StrellComponent> CreateHandler() override { return OwnPtr<StrellComponent>(new Handler); }
};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<RefPtr<QtSshInPacket>> packets;
  for (size_t i = 0; i + 3 <= size;) {
    const uint8_t type = static_cast<uint8_t>(80 + data[i] % 21);
    size_t n = (size_t(data[i + 1]) << 8) | data[i + 2];
    i += 3;
    if (n > size - i) n = size - i;
    packets.push_back(RefPtr<QtSshInPacket>(
        new QtSshInPacket(uint32_t(packets.size()), static_cast<SshMsg>(type),
                          Bytes(std::string(reinterpret_cast<const char*>(data + i), n)).Get())));
    i += n;
  }
  g_stop = false;
  auto* c = new StrellSshConnection;
  std::vector<InPort*> ins;
  for (InPort* in : c->GetInPorts()) ins.push_back(in);
  // The connection may end (and be freed) on any packet: its in-port is
  // named by address only, never through the component afterwards.
  InPort& packetIn = c->m_inPacket;
  const auto start = std::chrono::steady_clock::now();
  RunRig(c, [&](SshRig& r) {
    r.Feed(c->m_inRemoteVersion, Str("SSH-2.0-OpenSSH_9.2p1").Get());
    r.Feed(c->m_inAddRemoteChannelFactory,
           new QtSshAddRemoteChannelFactory(RefPtr<SshRemoteChannelFactory>(new Remote)));
    r.Feed(c->m_inAddRequestHandlerFactory,
           new QtSshAddRequestHandlerFactory(RefPtr<SshRequestHandlerFactory>(new Handlers)));
    r.Feed(c->m_inExtensions, new QtSshExtensions);
    r.Feed(c->m_inUserAuthSuccess, new QtSshUserAuthSuccess);
    r.Feed(c->m_inSendChannelOpen, new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(new Local)));
    r.Sleep(1);
    for (const auto& p : packets) {
      r.Feed(packetIn, p);
      r.Drain();
    }
    r.Sleep(1);
    g_stop = true;
    for (InPort* in : ins) r.Unfeed(*in);
    bool ended = false;
    try {
      for (;;) {
        Out o = r.Next();
        if (QtError* e = o.As<QtError>()) {
          if (o.port != 0) continue;  // a channel's or handler's error, passed on
          KRO_FUZZ_CHECK(!ended);
          const std::string text = ErrorText(o);
          const unsigned cls = unsigned(e->m_cls);
          KRO_FUZZ_CHECK((cls == 7 && e->m_code == 2 && StartsWith(text, "StrellSshConnection: ")) ||
                         (cls == 1 && (e->m_code == 0 || e->m_code == 1)));
          ended = true;
        }
      }
    } catch (StrellComponent::WaitAbandoned&) {
    }
  });
  KRO_FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(10));
  return 0;
}

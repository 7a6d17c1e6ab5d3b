// The FTP bridge's SFTP router fed arbitrary requests, reply ports and
// server replies. Checked: the requests reach the server numbered 0, 1,
// 2, ... in the order they were put; every reply delivered to the control
// connection or to a reply port is one the server sent for a request of
// that side, and they arrive in request order; when the router ends, it
// ends with one of its three texts.
// Input: a list of actions, one byte each (with a second byte where the
// action needs one): put a control request, put a transfer request, send a
// new reply port, answer a request of the server's queue (an id, a type).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridge.h"

namespace {

constexpr uint8_t kRequestTypes[] = {3, 4, 5, 6, 8, 11, 12, 16, 17, 19, 200};
constexpr uint8_t kReplyTypes[] = {101, 102, 103, 104, 105, 201, 106, 2};

RefPtr<QtSftpPacket> Packet(uint32_t id, uint8_t type) {
  RefPtr<QtSftpPacket> p(new QtSftpPacket);
  p->m_id = id;
  p->m_type = static_cast<SftpPacketType>(type);
  return p;
}

class Driver : public StrellComponent {
 public:
  explicit Driver(FuzzInput& in)
      : controlOut(this),
        transferOut(this),
        replyPortOut(this),
        serverOut(this),
        serverIn(this),
        controlIn(this),
        transferIn(this),
        routerError(this),
        m_in(in) {}

  void Run() override {
    StrellCtlST& ctl = *GetController();
    auto* router = new StrellFtpBridge::SftpRouter;
    StrellLinks l;
    l.Add(&router->GetErrorOutPort(), &routerError);
    l.Add(&controlOut, &router->m_inControlRequest);
    l.Add(&transferOut, &router->m_inTransferRequest);
    l.Add(&replyPortOut, &router->m_inReplyPort);
    l.Add(&serverOut, &router->m_inSftpReply);
    l.Add(&router->m_outSftpRequest, &serverIn);
    l.Add(&router->m_outControlReply, &controlIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(router), u"sftpRouter", l, ComponentRole::Dependent);

    uint32_t sent = 0;
    // Per request as the server saw it: its side (0 control, 1 transfer).
    std::vector<int> side;
    std::vector<uint32_t> seen;  // ids the server received, in order
    std::vector<uint32_t> controlIds, transferIds;
    while (!m_in.Empty() && !ctl.HasInput(&routerError)) {
      const uint8_t action = m_in.Byte();
      switch (action % 4) {
        case 0:
        case 1: {
          // Stay below the router's limit of 100 requests in flight, so
          // that a put never waits for a router that waits for replies.
          if (sent >= 90) break;
          const uint8_t type = kRequestTypes[m_in.Byte() % sizeof kRequestTypes];
          PutQuantum(action % 4 == 0 ? controlOut : transferOut, Packet(0xABCD, type));
          side.push_back(action % 4);
          ++sent;
          break;
        }
        case 2: {
          RefPtr<QtOutPort<QtSftpPacket>> port(new QtOutPort<QtSftpPacket>);
          StrellLinks pl;
          pl.Add(port.Get(), &transferIn);
          ctl.AddLinks(pl);
          PutQuantum(replyPortOut, port);
          break;
        }
        default: {
          const uint8_t b = m_in.Byte();
          const uint32_t id = b % (sent + 2);
          const uint8_t type = kReplyTypes[m_in.Byte() % sizeof kReplyTypes];
          PutQuantum(serverOut, Packet(id, type));
          break;
        }
      }
      Settle();
      InPort* s = &serverIn;
      while (RefPtr<Quantum> q = ctl.GetQuantum(&s, 1)) seen.push_back(q.DynCast<QtSftpPacket>()->m_id);
      InPort* c = &controlIn;
      while (RefPtr<Quantum> q = ctl.GetQuantum(&c, 1)) controlIds.push_back(q.DynCast<QtSftpPacket>()->m_id);
      InPort* t = &transferIn;
      while (RefPtr<Quantum> q = ctl.GetQuantum(&t, 1)) transferIds.push_back(q.DynCast<QtSftpPacket>()->m_id);
    }
    for (uint32_t i = 0; i < seen.size(); ++i) KRO_FUZZ_CHECK(seen[i] == i);
    for (size_t i = 0; i < controlIds.size(); ++i) {
      KRO_FUZZ_CHECK(controlIds[i] < side.size() && side[controlIds[i]] == 0);
      if (i) KRO_FUZZ_CHECK(controlIds[i] > controlIds[i - 1]);
    }
    for (size_t i = 0; i < transferIds.size(); ++i) {
      KRO_FUZZ_CHECK(transferIds[i] < side.size() && side[transferIds[i]] == 1);
      if (i) KRO_FUZZ_CHECK(transferIds[i] > transferIds[i - 1]);
    }
    InPort* e = &routerError;
    if (RefPtr<Quantum> q = ctl.GetQuantum(&e, 1)) {
      auto* err = q.DynCast<QtError>();
      KRO_FUZZ_CHECK(err && err->m_desc);
      std::string d;
      for (WCHAR ch : err->m_desc->AsSeq()) d.push_back(static_cast<char>(ch));
      KRO_FUZZ_CHECK(d == "StrellFtpBridge.SftpRouter: Invalid SFTP packet ID received" ||
                     d == "StrellFtpBridge.SftpRouter: Unexpected SFTP response packet received" ||
                     d == "StrellFtpBridge.SftpRouter: Unrecognized SFTP response packet received");
    }
  }

  AutoOutPort<QtSftpPacket> controlOut;
  AutoOutPort<QtSftpPacket> transferOut;
  AutoOutPort<QtOutPort<QtSftpPacket>> replyPortOut;
  AutoOutPort<QtSftpPacket> serverOut;
  AutoInPort<QtSftpPacket> serverIn;
  AutoInPort<QtSftpPacket> controlIn;
  AutoInPort<QtSftpPacket> transferIn;
  AutoInPort<QtError> routerError;

 private:
  // Lets the router run until it waits again.
  void Settle() {
    StrellCtlST& ctl = *GetController();
    for (int i = 0; i < 3; ++i) {
      ctl.SetHaveWork();
      InPort* e = &routerError;
      ctl.WaitInPort(&e, 1);
    }
  }
  FuzzInput& m_in;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  FuzzInput in(data, size);
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(in)), u"driver");
  ctl.Run();
  return 0;
}

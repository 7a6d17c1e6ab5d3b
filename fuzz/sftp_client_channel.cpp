// The SFTP channel's inbound stream under arbitrary bytes: after the open
// and the subsystem request are accepted, channel data of both kinds,
// server requests and unsolicited responses arrive in blocks of any size.
// The channel either hands on well-formed replies and at most one block of
// text before the stream, or ends with one of its own texts; it never
// reports activity out of turn.
// Input: a byte of options (bit 0 activity tracking), then blocks: a
// length byte, a kind byte (0 data from the input, 1 a run of one byte,
// 2 standard error, 3 a server request or response), the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/SshRig.h"
#include "ssh/client/StrellSftpChannel.h"

using namespace sshtest;

namespace {

// Activity reports must alternate, starting with "active".
class Alternating : public SshClient::ActivityTracker {
 public:
  void SetActive(bool active) override {
    KRO_FUZZ_CHECK(active != m_active);
    m_active = active;
  }
  bool m_active = false;
};

RefPtr<QtSshChannelData> Data(const std::string& s, SshDataType type) {
  RefPtr<QtSshChannelData> d(new QtSshChannelData(RefPtrConst<QtBytes>(Bytes(s).Get())));
  d->m_type = type;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t options = in.Byte();
  RefPtr<Alternating> tracker(new Alternating);
  auto* ch = new StrellSftpChannel(RefPtr<SshClient::ActivityTracker>(tracker.Get()), RefPtr<QtStr>(),
                                   (options & 1) ? uint32_t(StrellSftpChannel::kTrackActivity) : 0u);
  // The ports by address, taken while the channel exists: it may end (and
  // be deleted) while the script still looks at its outputs.
  OutPort* const errorOut = &ch->GetErrorOutPort();
  OutPort* const bytesOut = &ch->m_outClientBytes;
  OutPort* const packetOut = &ch->m_outClientPacket;
  OutPort* const eofExOut = &ch->m_outClientEofEx;
  OutPort* const closeExOut = &ch->m_outClientCloseEx;
  InPort* const dataIn = &ch->m_inData;
  InPort* const requestIn = &ch->m_inRequest;
  InPort* const responseIn = &ch->m_inResponse;
  InPort* const eofIn = &ch->m_inEof;
  int textBlocks = 0, terminal = 0;
  bool ended = false;
  RunRig(ch, [&](SshRig& r) {
    RefPtr<QtSshChannelSetup> setup(new QtSshChannelSetup);
    setup->m_remoteVersionUnsanitized = RefPtrConst<QtStr>(Str("SSH-2.0-OpenSSH_9.2p1").Get());
    r.Push(ch->m_inSetup, RefPtr<Quantum>(setup.Get()));
    KRO_FUZZ_CHECK(r.NextOn(ch->m_outOpen));
    r.Feed(ch->m_inOpenCfm, new QtSshChannelOpenCfm);
    KRO_FUZZ_CHECK(r.NextOn(ch->m_outClientOpenCfm));
    KRO_FUZZ_CHECK(r.NextOn(ch->m_outRequest));
    r.Feed(ch->m_inResponse, new QtSshResponse(true, RefPtrConst<QtBytes>(Bytes("").Get())));
    KRO_FUZZ_CHECK(r.NextOn(ch->m_outClientResponse));

    auto check = [&](const Out& o) {
      if (r.Is(o, *errorOut)) {
        const std::string text = ErrorText(o);
        KRO_FUZZ_CHECK(text.rfind("StrellSftpChannel: ", 0) == 0);
        ended = true;
      } else if (r.Is(o, *bytesOut)) {
        KRO_FUZZ_CHECK(++textBlocks == 1);
      } else if (r.Is(o, *packetOut)) {
        KRO_FUZZ_CHECK(textBlocks <= 1);
        QtSftpPacket* p = o.As<QtSftpPacket>();
        KRO_FUZZ_CHECK(p && p->m_content);
      } else if (r.Is(o, *eofExOut) || r.Is(o, *closeExOut)) {
        KRO_FUZZ_CHECK(++terminal == 1);
        ended = true;
      }
    };
    while (!in.Empty() && !ended) {
      const size_t len = in.Byte();
      const uint8_t kind = in.Byte() % 4;
      RefPtr<Quantum> q;
      switch (kind) {
        case 0: q = RefPtr<Quantum>(Data(in.Bytes(len * 16 + 1), SshDataType::Normal).Get()); break;
        case 1: q = RefPtr<Quantum>(Data(std::string(len * 256 + 1, char(in.Byte())), SshDataType::Normal).Get()); break;
        case 2: q = RefPtr<Quantum>(Data(in.Bytes(len * 64 + 1), SshDataType::StdErr).Get()); break;
        default:
          if (len & 1) {
            RefPtr<QtSshRequest> req(new QtSshRequest(RefPtrConst<QtStr>(Str("exit-status").Get()),
                                                      RefPtrConst<QtBytes>(Bytes("").Get())));
            req->m_wantReply = (len & 2) != 0;
            q = RefPtr<Quantum>(req.Get());
          } else {
            q = RefPtr<Quantum>(new QtSshResponse(true, RefPtrConst<QtBytes>(Bytes("").Get())));
          }
      }
      if (kind == 3 && (len & 1))
        r.Feed(*requestIn, q);
      else if (kind == 3)
        r.Feed(*responseIn, q);
      else
        r.Feed(*dataIn, q);
      r.Sleep(0);
      for (const Out& o : r.Drain()) check(o);
    }
    if (!ended) {
      r.Feed(*eofIn, new QtEof);
      for (;;) {
        const Out o = r.Next();
        check(o);
        if (ended) break;
      }
    }
  });
  KRO_FUZZ_CHECK(!tracker->m_active);  // inactive once the channel has gone
  return 0;
}

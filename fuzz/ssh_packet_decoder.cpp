// The packet decoder under arbitrary server streams. Whatever comes, the
// decoder ends with the end of the stream or with one error of its own (it
// may also be left waiting for keys that a transport would send).
// Input: byte 0 picks the mode, byte 1 the size of the pieces the stream is
// handed on in (1 to 256 bytes), the rest is:
//   mode 0  the raw stream from its first byte (lines, version line, packets
//           before keys)
//   mode 1  payloads, each a 2-byte big-endian length and the bytes, sent as
//           packets under keys after KEXINIT and NEWKEYS
//   mode 2  as mode 1, with the decoder inflating every payload (zlib)
//   mode 3  as mode 1 with strict key exchange, outstanding global requests
//           and a delayed-compression decision for USERAUTH_SUCCESS
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SshCodecSupport.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/StrellSshPacketDecoder.h"

using namespace sshtest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] % 4;
  const size_t step = size_t(data[1]) + 1;
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  RefPtr<QtSshOptions> options = Options();
  options->m_requireStrictKex = mode == 3;
  options->m_reexchangeMaxBytes = 4096;
  std::vector<RefPtr<QtSshKeyMaterial>> keys;
  std::string stream;
  if (mode == 0) {
    stream = input;
    keys.push_back(Keys(u"aes128-ctr", u"hmac-sha2-256", false));
  } else {
    stream = "SSH-2.0-OpenSSH_9.6\r\n" + PlainPacket(20, "kexinit") + PlainPacket(21);
    // Every later NEWKEYS finds keys waiting.
    for (int i = 0; i < 4; ++i)
      keys.push_back(Keys(u"aes256-ctr", u"hmac-sha2-256-etm@openssh.com", mode == 3, mode == 2 ? u"zlib" : u"none"));
    SshPacketEncryptor enc;
    KeyLike(enc, *keys[0].Get());
    enc.SetCompression(u"none");
    uint32_t seq = mode == 3 ? 0 : 2;
    for (size_t at = 0; at + 2 <= input.size();) {
      const size_t n = (size_t(uint8_t(input[at])) << 8 | uint8_t(input[at + 1]));
      const std::string payload = input.substr(at + 2, n);
      at += 2 + payload.size();
      if (payload.empty()) continue;
      stream += Build(enc, seq++, uint8_t(payload[0]), payload.substr(1));
    }
  }

  int ends = 0;
  auto* d = new StrellSshPacketDecoder(1);
  try {
    RunRig(d, [&](SshRig& r) {
      r.Push(d->m_inObfuscation, RefPtr<Quantum>(new QtSshObfuscation));
      r.Push(d->m_inOptions, options);
      for (const auto& k : keys) r.Push(d->m_inKeyMaterial, k);
      if (mode == 3) {
        for (uint32_t s : {0u, 1u, 5u}) r.Push(d->m_inOutstandingRequest, RefPtr<Quantum>(new QtSshOutstandingRequest(s)));
        r.Push(d->m_inNewCompressState, RefPtr<Quantum>(new QtSshNewCompressState(Str("zlib@openssh.com").Get())));
      }
      for (size_t at = 0; at < stream.size(); at += step) r.Push(d->m_inBytes, Bytes(stream.substr(at, step)));
      r.Push(d->m_inEof, RefPtr<Quantum>(new QtEof));
      for (;;) {
        Out o = r.Next();
        if (auto* v = o.As<QtSshVersionVerify>()) {
          r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
        } else if (o.As<QtEof>()) {
          ++ends;
          break;
        } else if (auto* e = o.As<QtError>()) {
          // Its own errors name it; nothing escapes as a stray exception.
          KRO_FUZZ_CHECK(ErrorText(o).rfind("StrellSshPacketDecoder: ", 0) == 0);
          KRO_FUZZ_CHECK(e->m_cls == ErrCls::Strell || e->m_cls == ErrCls::LocalSshDisconn);
          ++ends;
          break;
        } else if (auto* p = o.As<QtSshInPacket>()) {
          KRO_FUZZ_CHECK(p->m_data && p->m_data->GetData().size() < SshPacketDecryptor::kMaxInflatedSize);
        }
      }
    });
  } catch (const StrellCtlST::ComponentsRemainAndNothingToWaitFor&) {
    // The decoder waits for keys (a NEWKEYS beyond those given) or for a
    // delayed-compression decision: a transport would send them.
  }
  KRO_FUZZ_CHECK(ends <= 1);
  return 0;
}

// The client's user-authentication protocol under arbitrary server replies.
// Whatever comes, every packet is either handed to a handler, answered, or
// passed on unhandled, and the component ends only with an error of its own
// (a decoding failure is a protocol error); an info request or extended
// failure that claims more entries than its bytes can hold fails at once.
// Input: byte 0 picks the request that is outstanding (none, password,
// publickey, keyboard-interactive, gssapi-with-mic, gssapi-keyex); the rest
// is packets, each a message number, a 2-byte big-endian length and the
// payload. Handlers answer every reply with a new request of the same kind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SshCodecSupport.h"
#include "ssh/connection/StrellSshUserAuthClient.h"

using namespace sshtest;

namespace {

class FuzzAuth : public StrellSshUserAuthClient {
 public:
  explicit FuzzAuth(unsigned kind) : m_kind(kind) {}

 protected:
  void Send() {
    static RandomCryptBlock<datavect<unsigned char>> empty;
    switch (m_kind) {
      case 0: SendUserAuth_None(u"u"); break;
      case 1: SendUserAuth_Password(u"u", empty); break;
      case 2: SendUserAuth_PublicKey_Query(u"u", u"ssh-ed25519", SeqPtr<unsigned char>()); break;
      case 3: SendUserAuth_Kbdi(u"u", u""); break;
      case 4: SendUserAuth_GssApiWithMic(u"u", {}); break;
      default: SendUserAuth_GssApiKeyex(u"u", SeqPtr<unsigned char>()); break;
    }
  }
  void StartNextMethod() override { Send(); }
  void HandleUserAuthBanner(SeqPtr<WCHAR>, SeqPtr<WCHAR>) override {}
  void HandleUserAuthFailure(SeqPtr<WCHAR> methods, bool, SeqPtr<WCHAR> sub, SeqPtr<WCHAR> name,
                             SeqPtr<WCHAR> message) override {
    KRO_FUZZ_CHECK(methods.size() <= 1000 && sub.size() <= 1000 && name.size() <= 79 && message.size() <= 1000);
    Send();
  }
  void HandleUserAuth_Password_ChangeReq_Unsanitized(SeqPtr<WCHAR>, SeqPtr<WCHAR>) override { Send(); }
  void HandleUserAuth_PublicKey_PkOk(SeqPtr<WCHAR> alg, SeqPtr<unsigned char> blob) override {
    KRO_FUZZ_CHECK(alg.size() <= 1000 && blob.size() <= 0x20000);
    Send();
  }
  void HandleUserAuth_Kbdi_InfoRequest_Unsanitized(SeqPtr<WCHAR>, SeqPtr<WCHAR>, SeqPtr<WCHAR> language,
                                                   const std::vector<KbdiPrompt>&) override {
    KRO_FUZZ_CHECK(language.size() <= 255);
    Send();
  }
  void HandleUserAuth_GssApiWithMic_Response(const Oid&) override { Send(); }
  void HandleUserAuth_GssApiWithMic_Token(SeqPtr<unsigned char> token) override {
    KRO_FUZZ_CHECK(token.size() <= 0xFFFF);
    Send();
  }

 private:
  unsigned m_kind;
};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned kind = data[0] % 6;
  std::vector<RefPtr<QtSshInPacket>> packets;
  for (size_t i = 1; i + 3 <= size;) {
    const uint8_t type = data[i];
    size_t n = (size_t(data[i + 1]) << 8) | data[i + 2];
    i += 3;
    if (n > size - i) n = size - i;
    packets.push_back(RefPtr<QtSshInPacket>(new QtSshInPacket(
        uint32_t(packets.size()), static_cast<SshMsg>(type), Bytes(std::string(reinterpret_cast<const char*>(data + i), n)).Get())));
    i += n;
  }
  auto* a = new FuzzAuth(kind);
  std::vector<InPort*> ins;
  for (InPort* in : a->GetInPorts()) ins.push_back(in);
  const auto start = std::chrono::steady_clock::now();
  RunRig(a, [&](SshRig& r) {
    r.Feed(a->m_inOutKexDone, new QtSshOutKexDone);
    r.Feed(a->m_inServiceAccept, new QtSshServiceAccept);
    for (const auto& p : packets) r.Push(a->m_inAuthPackets, p);
    for (InPort* in : ins) r.Unfeed(*in);
    bool ended = false;
    try {
      for (;;) {
        Out o = r.Next();
        KRO_FUZZ_CHECK(!ended);
        if (QtError* e = o.As<QtError>()) {
          const std::string text = ErrorText(o);
          const unsigned cls = unsigned(e->m_cls);
          KRO_FUZZ_CHECK((cls == 7 && e->m_code == 2 && StartsWith(text, "StrellSshUserAuthClient: ")) ||
                         (cls == 1 && e->m_code == 0));
          ended = true;
        } else {
          KRO_FUZZ_CHECK(o.As<QtSshOutPacket>() || o.As<QtSshInPacket>() || o.As<QtSshUserAuthSuccess>());
        }
      }
    } catch (StrellComponent::WaitAbandoned&) {
    }
  });
  // No count in the input buys a long loop.
  KRO_FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
  return 0;
}

// The SSH agent's replies under arbitrary input: the length word and the
// body either decode or end with the component's own error (class Strell,
// code Unexpected or ProtocolErr), never anything else; a decoded reply
// matches the request (a key list only to a listing, a signature only to a
// sign request), holds at most 100 keys, and its comments are safe for
// display. Input: the first byte picks the request (odd: listing, even:
// signing), the next four are the length word, the rest the body.
#include <cstddef>
#include <cstdint>

#include "framework/StrellComponent.h"
#include "fuzz/FuzzCheck.h"
#include "ssh/client/agent/AuthAgentWire.h"
#include "ssh/messages/QtAuthAgentIdentitiesAnswer.h"
#include "ssh/messages/QtAuthAgentSignResponse.h"

using namespace SshClient::AuthAgent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t request = (data[0] & 1) ? 11 : 13;
  try {
    if (size >= 5) {
      const uint32_t n = DecodeReplyLength(SeqPtr<unsigned char>(data + 1, 4));
      KRO_FUZZ_CHECK(n >= 1 && n <= kMaxReplyLength);
    }
  } catch (const StrellComponent::Exit& e) {
    KRO_FUZZ_CHECK(e.m_errCls == ErrCls::Strell && e.m_code == 5);
  }
  const SeqPtr<unsigned char> body(size > 5 ? data + 5 : data + size, size > 5 ? size - 5 : 0);
  try {
    RefPtr<QtAuthAgentPacket> p = DecodeReply(request, body);
    const uint32_t type = static_cast<uint32_t>(p->m_type);
    KRO_FUZZ_CHECK(type == 5 || (type == 12 && request == 11) || (type == 14 && request == 13));
    if (type == 12) {
      const auto* a = dynamic_cast<const QtAuthAgentIdentitiesAnswer*>(p->m_content.Get());
      KRO_FUZZ_CHECK(a && a->m_keys && a->m_keys->Size() <= kMaxKeys);
      for (uint64_t i = 0; i < a->m_keys->Size(); ++i) {
        const SeqPtr<WCHAR> c = a->m_keys->At(i)->m_comment->AsSeq();
        KRO_FUZZ_CHECK(c.size() <= kCommentDisplayChars);
        for (uint64_t k = 0; k < c.size(); ++k) KRO_FUZZ_CHECK(c[k] >= 0x20 && c[k] != 0x7F);
        KRO_FUZZ_CHECK(a->m_keys->At(i)->m_keyBlob->GetData().size() <= kMaxBlob);
      }
    }
    if (type == 14) {
      const auto* s = dynamic_cast<const QtAuthAgentSignResponse*>(p->m_content.Get());
      KRO_FUZZ_CHECK(s && s->m_signatureBlob && s->m_signatureBlob->GetData().size() <= kMaxBlob);
    }
  } catch (const StrellComponent::Exit& e) {
    KRO_FUZZ_CHECK(e.m_errCls == ErrCls::Strell && (e.m_code == 0 || e.m_code == 5));
  }
  return 0;
}

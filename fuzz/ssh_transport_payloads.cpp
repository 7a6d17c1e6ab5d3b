// A server's KEXINIT and EXT_INFO payloads under arbitrary input: the
// readers fail only with a text of their own, a KEXINIT that reads encodes
// back (its lists as UTF-8 after a cookie) to a payload that reads to the
// same lists unless a list grew past its limit, and the EXT_INFO fields stay
// within their bounds.
// Input: the first byte's low bit picks the message (1 KEXINIT, 0
// EXT_INFO); the rest is the payload after the message number.
#include <cstddef>
#include <cstdint>

#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "fuzz/FuzzCheck.h"
#include "ssh/transport/SshTransportPayloads.h"

namespace {

void CheckKexInit(SeqPtr<unsigned char> payload) {
  SshKexInitLists lists;
  basic_ncstring<WCHAR> error;
  const bool ok = ParseKexInit(payload, lists, nullptr, error);
  KRO_FUZZ_CHECK(ok == error.empty());
  if (!ok) return;
  const basic_ncstring<WCHAR>* all[] = {&lists.m_kex,     &lists.m_hostKey, &lists.m_cipherC2S, &lists.m_cipherS2C,
                                        &lists.m_macC2S,  &lists.m_macS2C,  &lists.m_comprC2S,  &lists.m_comprS2C,
                                        &lists.m_langC2S, &lists.m_langS2C};
  // Bytes that are no UTF-8 read as U+FFFD, three bytes when written
  // again: a list may then outgrow its limit, and only lists that still fit
  // can read back.
  const uint64_t limits[] = {5000, 5000, 5000, 5000, 5000, 5000, 1500, 1500, 3000, 3000};
  for (size_t i = 0; i < 10; ++i) {
    basic_ncstring<char> utf8;
    KRO_FUZZ_CHECK(Utf16ToUtf8(all[i]->AsSeq(), utf8));
    if (utf8.size() > limits[i]) return;
  }
  datavect<unsigned char> again;
  {
    BvectEncodeContext ctx(&again);
    const unsigned char cookie[16] = {};
    EncodeBytes(ctx, cookie, sizeof cookie);
    for (const basic_ncstring<WCHAR>* l : all) {
      KRO_FUZZ_CHECK(l->size() <= 5000);
      KRO_FUZZ_CHECK(EncodeWStrAsUtf8(ctx, l->AsSeq()).ok);
    }
    EncodeBoolean(ctx, lists.m_firstKexPacketFollows);
    KRO_FUZZ_CHECK(ctx.MessageCount() == 0);
  }
  SshKexInitLists back;
  KRO_FUZZ_CHECK(ParseKexInit(SeqPtr<unsigned char>(again.p_, again.size()), back, nullptr, error));
  const basic_ncstring<WCHAR>* other[] = {&back.m_kex,     &back.m_hostKey, &back.m_cipherC2S, &back.m_cipherS2C,
                                          &back.m_macC2S,  &back.m_macS2C,  &back.m_comprC2S,  &back.m_comprS2C,
                                          &back.m_langC2S, &back.m_langS2C};
  for (size_t i = 0; i < 10; ++i)
    KRO_FUZZ_CHECK(all[i]->AsSeq().size() == other[i]->AsSeq().size() && *all[i] == *other[i]);
  KRO_FUZZ_CHECK(back.m_firstKexPacketFollows == lists.m_firstKexPacketFollows);
}

void CheckExtInfo(SeqPtr<unsigned char> payload) {
  RefPtr<QtSshExtInfo> info(new QtSshExtInfo);
  basic_ncstring<WCHAR> error;
  const bool ok = ParseExtInfo(payload, info.GetRef(), error);
  KRO_FUZZ_CHECK(ok == error.empty());
  if (!ok) return;
  const uint32_t nfc = static_cast<uint32_t>(info->m_noFlowControl);
  KRO_FUZZ_CHECK(nfc == 1 || nfc == 2 || nfc == 112 || nfc == 115);
  // A peer's odd value is shown cut to 40 bytes.
  if (info->m_noFlowControlNonStdValDesc) KRO_FUZZ_CHECK(info->m_noFlowControlNonStdValDesc->size() <= 110);
  if (info->m_delayCompressionC2S) KRO_FUZZ_CHECK(info->m_delayCompressionC2S->size() <= 1500);
  if (info->m_delayCompressionS2C) KRO_FUZZ_CHECK(info->m_delayCompressionS2C->size() <= 1500);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const SeqPtr<unsigned char> payload(data + 1, size - 1);
  if (data[0] & 1)
    CheckKexInit(payload);
  else
    CheckExtInfo(payload);
  return 0;
}

// A server's VERSION reply as the SFTP client reads it: the packet decoded
// as the channel decodes it, then the session record filled from it. Each
// reply either fills the record within its bounds or fails with a decoding
// error that names the field; the transfer plan of any budget stays within
// the record's sizes.
// Input: a byte picking the server's identification, then the VERSION
// packet's body (version and extension pairs).
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/DecodeContext.h"
#include "fuzz/FuzzCheck.h"
#include "sftp/codec/SftpDecoder.h"
#include "sftp/messages/QtSftpVersion.h"
#include "ssh/client/SftpSessionInfo.h"
#include "ssh/client/StrellSftpChannel.h"

using namespace SshClient::Sftp;

namespace {

bool NamesField(const DecodeErr& e) {
  const SeqPtr<WCHAR> d = e.GetDescription();
  std::string text;
  for (uint64_t i = 0; i < d.size(); ++i) text.push_back(d[i] < 128 ? char(d[i]) : '?');
  return text.find("OnSftpVersion() at ") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char16_t* const kServers[] = {nullptr, u"SSH-2.0-OpenSSH_9.2p1 Debian-2",
                                             u"SSH-2.0-OpenSSH_for_Windows_8.1", u"SSH-2.0-mod_sftp/1.0.0"};
  const char16_t* server = kServers[data[0] % 4];
  std::string packet(4, '\0');
  const uint32_t n = uint32_t(size - 1 + 1);
  packet[0] = char(n >> 24), packet[1] = char(n >> 16), packet[2] = char(n >> 8), packet[3] = char(n);
  packet += '\x02';
  packet.append(reinterpret_cast<const char*>(data + 1), size - 1);
  StaticDecodeContext ctx(packet.data(), packet.size());
  RefPtr<QtSftpPacket> p(new QtSftpPacket);
  if (SftpDecoder::Decode(ctx, 6, 0x400000, p.GetRef(), 0) != SftpDecoder::kDecoded) return 0;
  RefPtr<QtSftpVersion> version(QtSftpVersion::Cast(p->m_content));
  KRO_FUZZ_CHECK(version);

  // What the channel takes from it: the largest packet stays in bounds.
  uint32_t maxPacket = StrellSftpChannel::kInitialMaxPacket;
  if (version->m_extensions) {
    const auto& pairs = version->m_extensions.GetRef();
    for (uint64_t i = 0; i < pairs.Size(); ++i)
      if (const QtSftpExtensionPair* pair = pairs.At(i); pair->m_data)
        maxPacket = StrellSftpChannel::MaxPacketFromSupported2(pair->m_data->GetData(), maxPacket);
  }
  KRO_FUZZ_CHECK(maxPacket >= StrellSftpChannel::kInitialMaxPacket && maxPacket <= StrellSftpChannel::kLargestMaxPacket);

  SftpSessionInfo info;
  try {
    info.OnSftpVersion(version, server ? RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(server))) : RefPtr<QtStr>());
  } catch (const DecodeErr& e) {
    KRO_FUZZ_CHECK(NamesField(e));
    return 0;
  }
  KRO_FUZZ_CHECK(info.m_sftpVersion == int32_t(version->m_version));
  KRO_FUZZ_CHECK(info.m_newlineKind >= 1 && info.m_newlineKind <= 4);
  KRO_FUZZ_CHECK(info.m_newlineKind == 1 || std::string(info.m_newline.c_str()) == "\r\n");
  KRO_FUZZ_CHECK(info.m_maxReadSize != 0 && info.m_maxWriteSize != 0);
  KRO_FUZZ_CHECK(info.m_ioSize >= 32768 && info.m_ioSize <= 1048576);
  KRO_FUZZ_CHECK(info.m_ioSize % info.m_requiredAlignment == 0);
  for (uint32_t budget : {0u, 10000u, 65536u, 200000u, 4194304u, 0xFFFFFFFFu}) {
    const SftpSessionInfo::TransferPlan plan = info.PlanTransfer(budget);
    KRO_FUZZ_CHECK(plan.length != 0 && plan.length % info.m_requiredAlignment == 0);
    KRO_FUZZ_CHECK(plan.length <= (info.m_ioSize > info.m_requiredAlignment ? info.m_ioSize : info.m_requiredAlignment));
    KRO_FUZZ_CHECK(plan.count >= 2 && uint64_t(plan.length) * plan.count <= 2 * 4194304ull);
  }
  return 0;
}

// The SFTP client's readers of server answers under arbitrary input: the
// three extended-reply decoders and the VERSION reply's extension values.
// Each either reads its fields or fails with a DecodeErr whose text names
// the field; nothing else escapes, and what they read stays in bounds.
// Input: the first byte picks the reader (0 check-file, 1
// space-available, 2 statvfs, 3 a VERSION extension pair whose name the
// second byte picks); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sftp/SftpVendorDomain.h"
#include "framework/QtVect.h"
#include "fuzz/FuzzCheck.h"
#include "ssh/client/SftpClientOps.h"
#include "ssh/client/SftpSessionInfo.h"

using namespace SshClient::Sftp;

namespace {

bool NamesField(const DecodeErr& e, const char* prefix) {
  const SeqPtr<WCHAR> d = e.GetDescription();
  std::string text;
  for (uint64_t i = 0; i < d.size(); ++i) text.push_back(d[i] < 128 ? char(d[i]) : '?');
  return text.find(prefix) != std::string::npos;
}

void Version(uint8_t which, SeqPtr<unsigned char> body) {
  static const char* const kNames[] = {"supported2", "newline", "posix-rename@openssh.com"};
  std::string name;
  switch (which % 5) {
    case 0:
    case 1:
    case 2:
      name = kNames[which % 5];
      break;
    case 3:
      name = SftpVendorExtensionNameUtf8("max-io").c_str();
      break;
    default:
      name = SftpVendorExtensionNameUtf8("no-buffering").c_str();
      break;
  }
  basic_ncstring<WCHAR> wide;
  for (char c : name) wide.push_back(static_cast<WCHAR>(c));
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().assign(body.data(), body.size());
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  pairs->Add(RefPtrConst<QtSftpExtensionPair>(new QtSftpExtensionPair(RefPtr<QtStr>(new QtStr(wide)), data)));
  SftpSessionInfo info;
  try {
    info.OnSftpVersion(RefPtr<QtSftpVersion>(new QtSftpVersion(6, pairs)), nullptr);
  } catch (const DecodeErr& e) {
    KRO_FUZZ_CHECK(NamesField(e, "OnSftpVersion() at "));
    return;
  }
  KRO_FUZZ_CHECK(info.m_ioSize >= 32768 && info.m_ioSize <= 1048576);
  KRO_FUZZ_CHECK(info.m_ioSize % info.m_requiredAlignment == 0);
  // Every name comes from the value, four length bytes each at least.
  KRO_FUZZ_CHECK(info.m_extensions.size() <= body.size() / 4 + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const SeqPtr<unsigned char> body(data + 2, size - 2);
  try {
    switch (data[0] % 4) {
      case 0: {
        CheckFileReply r;
        ExtendedReply::DecodeCheckFileReply(body, r);
        KRO_FUZZ_CHECK(r.hashData.size() + 4 <= body.size());
        break;
      }
      case 1: {
        SpaceAvailReply r;
        ExtendedReply::DecodeSpaceAvailReply(body, r);
        KRO_FUZZ_CHECK(body.size() >= 36);
        break;
      }
      case 2: {
        StatvfsReply_OpenSsh r;
        ExtendedReply::DecodeStatvfsReply_OpenSsh(body, r);
        KRO_FUZZ_CHECK(body.size() >= 88);
        break;
      }
      default:
        Version(data[1], body);
        break;
    }
  } catch (const DecodeErr& e) {
    KRO_FUZZ_CHECK(NamesField(e, "SshClient::Sftp::ExtendedReply::Get"));
  }
  return 0;
}

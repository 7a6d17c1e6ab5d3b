// SshClient::Sftp::SftpSessionInfo: what the SFTP server's VERSION reply
// says (negotiated version, newline of its text files, announced
// extensions the client can use, "supported2" capabilities, read, write and
// alignment sizes and the request size derived from them). OnSftpVersion
// fills it on the connection thread under the lock of the object that
// holds it; readers take the same lock.
#pragma once

#include <cstdint>
#include <vector>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpVersion.h"

namespace SshClient {
namespace Sftp {

// The "supported2" extension's fixed fields.
struct Supported2 : public virtual RefCountable {
  uint32_t supportedAttributeMask = 0;
  uint32_t supportedAttributeBits = 0;
  uint32_t supportedOpenFlags = 0;
  uint32_t supportedAccessMask = 0;
  uint32_t maxReadSize = 0;
  uint16_t supportedOpenBlockVector = 0;
  uint16_t supportedBlockVector = 0;
};

class SftpSessionInfo {
 public:
  // Fills the record from the reply and the server's SSH version text (may
  // be null). A too-short extension value throws DecodeErr whose frame
  // begins "OnSftpVersion() at"; the record may then be partly filled.
  void OnSftpVersion(const RefPtr<QtSftpVersion>& reply, const RefPtr<QtStr>& serverVersion);

  // The server announced the extension (exact, case-sensitive).
  bool HasExtension(SeqPtr<char> name) const;

  // How to split a pipelined transfer of about `budget` bytes in flight:
  // the length of each request and how many to keep outstanding. Small
  // budgets use the alignment as the length, large ones the I/O size;
  // between the two, five requests of a sixth of the budget (aligned).
  struct TransferPlan {
    uint32_t length = 0;
    uint32_t count = 0;
  };
  TransferPlan PlanTransfer(uint32_t budget) const;

  // The reply to OpenSSH's "limits@openssh.com": the largest READ and
  // WRITE the server takes size the I/O as "max-io" sizes do (0 leaves a
  // size as it is). Only an alignment the server asked for applies.
  void ApplyLimits(uint64_t maxRead, uint64_t maxWrite);

  RefPtr<QtStr> m_remoteVersion;
  RefPtr<QtSftpVersion> m_versionPacket;
  int32_t m_sftpVersion = -1;
  int32_t m_newlineKind = 0;  // 0 unset, 1 announced, 2 version 4+, 3 Windows server, 4 default
  basic_ncstring<char> m_newline;
  RefPtr<Supported2> m_supported2;
  std::vector<basic_ncstring<char>> m_extensions;
  uint32_t m_maxReadSize = 0;
  uint32_t m_maxWriteSize = 0;
  uint32_t m_requiredAlignment = 0;
  bool m_alignmentAnnounced = false;
  uint32_t m_ioSize = 0;

 private:
  void SetIoSize(uint32_t alignment);
};

// Whether the SSH version text identifies a server that runs on Windows
// (whose text files end lines with CR LF).
bool IsWindowsSftpServerVersion(SeqPtr<WCHAR> versionText);

}  // namespace Sftp
}  // namespace SshClient

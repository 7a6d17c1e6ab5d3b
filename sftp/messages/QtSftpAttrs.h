// QtSftpAttrs: the attribute record of a file, a superset of the attributes
// of SFTP versions 2 to 6. m_validAttrFlags says which members hold values,
// with the version 6 bit of each member plus the version 3 UIDGID bit (the
// SftpAttr* constants below); the internal encoding and the dump carry every
// member whatever the bits say. Times are seconds since 1970 UTC with
// separate nanoseconds. The wire forms of every version are in
// sftp/codec/SftpAttrsCodec.h.
#pragma once

#include <cstdint>

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpAcl.h"
#include "sftp/messages/QtSftpExtensionPair.h"
#include "sftp/messages/SftpEnums.h"

// Valid-attribute flags.
enum SftpAttrFlag : uint32_t {
  kSftpAttrSize = 0x1,
  kSftpAttrUidGid = 0x2,
  kSftpAttrPermissions = 0x4,
  kSftpAttrAccessTime = 0x8,  // ACMODTIME in versions 2 and 3
  kSftpAttrCreateTime = 0x10,
  kSftpAttrModifyTime = 0x20,
  kSftpAttrAcl = 0x40,
  kSftpAttrOwnerGroup = 0x80,
  kSftpAttrSubsecondTimes = 0x100,
  kSftpAttrBits = 0x200,
  kSftpAttrAllocationSize = 0x400,
  kSftpAttrTextHint = 0x800,
  kSftpAttrMimeType = 0x1000,
  kSftpAttrLinkCount = 0x2000,
  kSftpAttrUntranslatedName = 0x4000,
  kSftpAttrCTime = 0x8000,
  kSftpAttrExtended = 0x80000000u,
};

class QtSftpAttrs : public QuantumS {
  KRO_QUANTUM(QtSftpAttrs, 176,
              (m_validAttrFlags, Word32),
              (m_type, sftp::FileType, kSftpTypeUnknown),
              (m_size, Word64),
              (m_allocSize, Word64),
              (m_uid, Word32),
              (m_gid, Word32),
              (m_owner, Member<QtStr>),
              (m_group, Member<QtStr>),
              (m_permissions, Word32),
              (m_accessTime, Word64),
              (m_accessTimeNs, Word32),
              (m_createTime, Word64),
              (m_createTimeNs, Word32),
              (m_modifyTime, Word64),
              (m_modifyTimeNs, Word32),
              (m_acl, Member<QtSftpAcl>),
              (m_attrBits, Word32),
              (m_attrBitsValid, Word32),
              (m_textHint, Byte),
              (m_mimeType, Member<QtStr>),
              (m_linkCount, Word32),
              (m_untranslatedName, Member<QtStr>),
              (m_cTime, Word64),
              (m_cTimeNs, Word32),
              (m_extensions, Member<QtVectS<QtSftpExtensionPair>>))
 public:
  QtSftpAttrs() = default;

  bool Has(uint32_t flag) const { return (m_validAttrFlags & flag) != 0; }

  static QtSftpAttrs* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpAttrs*>(q.Get()); }
};

// QtKroAttrs: the attribute record of a file or directory: the SFTP version 6
// attribute block without numeric ids and extension pairs, plus two vendor
// attributes (intended size, no-buffering). Every field travels whatever the
// valid flags say; the flags tell which values mean something. Type defaults to
// Unknown.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAcl.h"

class QtKroAttrs : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroAttrs, 240,
                        (m_validAttrFlags, Word32),
                        (m_type, Enum<KroTypeWire>, KroType::Unknown),
                        (m_size, Word64),
                        (m_allocSize, Word64),
                        (m_owner, ConstMember<QtStr>),
                        (m_group, ConstMember<QtStr>),
                        (m_permissions, Word32),
                        (m_accessTime, Word64),
                        (m_accessTimeNs, Word32),
                        (m_createTime, Word64),
                        (m_createTimeNs, Word32),
                        (m_modifyTime, Word64),
                        (m_modifyTimeNs, Word32),
                        (m_cTime, Word64),
                        (m_cTimeNs, Word32),
                        (m_acl, ConstMember<QtKroAcl>),
                        (m_attrBits, Word32),
                        (m_attrBitsValid, Word32),
                        (m_textHint, Byte),
                        (m_mimeType, ConstMember<QtStr>),
                        (m_linkCount, Word32),
                        (m_validExtAttrFlags, Word32),
                        (m_intendedSize, Word64),
                        (m_noBuffering, Byte))
};

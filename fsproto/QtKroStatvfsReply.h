// QtKroStatvfsReply: the figures of the statvfs extension.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

// Holds 64-bit figures named like the POSIX statvfs members, where block counts are in units of
// the fragment size: m_bfree 1000 with m_frsize 4096 means 4096000 free bytes, whatever m_bsize
// says.
class QtKroStatvfsReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroStatvfsReply, 136,
                        (m_bsize, Word64),
                        (m_frsize, Word64),
                        (m_blocks, Word64),
                        (m_bfree, Word64),
                        (m_bavail, Word64),
                        (m_files, Word64),
                        (m_ffree, Word64),
                        (m_favail, Word64),
                        (m_fsid, Word64),
                        (m_flag, Word64),
                        (m_namemax, Word64))
};

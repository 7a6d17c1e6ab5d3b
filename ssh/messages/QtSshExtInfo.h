// QtSshExtInfo: what the peer announced in one SSH_MSG_EXT_INFO, field by
// field. An extension the peer did not send leaves its field at the default
// (the two enumerations default to Unsupported). m_noFlowControlNonStdValDesc
// describes a no-flow-control value other than "p" or "s"
// (NoFlowControlValueDesc).
#pragma once

#include "base/SeqPtr.h"
#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshExtInfo : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshExtInfo, 0,
                        (m_serverSigAlgs, ssh::Text),
                        (m_elevationPref, Enum<SshElevation>, SshElevation::Unsupported),
                        (m_noFlowControl, Enum<SshNoFlowControl>, SshNoFlowControl::Unsupported),
                        (m_noFlowControlNonStdValDesc, ssh::Text),
                        (m_extAuthInfo, Bool),
                        (m_globalRequestsOk, Bool),
                        (m_delayCompressionC2S, ssh::Text),
                        (m_delayCompressionS2C, ssh::Text))
};

// The description of a "no-flow-control" value: null for exactly "p" or "s";
// "(empty)" for an empty value; otherwise its bytes in upper-case
// hexadecimal, two digits each, of the first 40 bytes only when it has 55 or
// more, followed by "... (40 of N bytes shown)".
RefPtrConst<QtStr> NoFlowControlValueDesc(SeqPtr<unsigned char> value);

// The SSH client's own messages: their operations and their registration.
#include "ssh/messages/SshClientMessages.h"

#include "framework/QuantumCodec.h"
#include "framework/QuantumRegistry.h"
#include "ssh/messages/QtAuthAgentCtrl.h"
#include "ssh/messages/QtAuthAgentIdentitiesAnswer.h"
#include "ssh/messages/QtAuthAgentIdentity.h"
#include "ssh/messages/QtAuthAgentPacket.h"
#include "ssh/messages/QtAuthAgentRequestIdentities.h"
#include "ssh/messages/QtAuthAgentSignRequest.h"
#include "ssh/messages/QtAuthAgentSignResponse.h"
#include "ssh/messages/QtFtpBridgeAbort.h"
#include "ssh/messages/QtFtpBridgeLine.h"
#include "ssh/messages/QtSshChannelCloseEx.h"
#include "ssh/messages/QtSshChannelEofEx.h"
#include "ssh/messages/QtSshClientHandleRequest.h"
#include "ssh/messages/QtSshResponseFailure.h"
#include "ssh/messages/QtTerminalConfig.h"
#include "ssh/messages/QtTerminalConfigRequest.h"
#include "ssh/messages/QtTerminalLog.h"

namespace wire::ssh {

namespace {
// The one rule for both directions: Encode hands it on as a filter and Decode applies it to the
// name it has read, so the two cannot drift apart.
bool OnlyBytes(SeqPtr<char> name) { return SameTypeName(name, QtBytes::QtTypeId()); }
}  // namespace

// An empty member has no object and goes out as the Word32 0 alone, which Decode reads back as an
// empty name.
Fail BytesContent::Encode(EncodeContext& c, const Type& v) { return EncodeAny(c, v.Get(), &OnlyBytes); }

// Reads the type name first and lets it decide the rest. The member is changed only on the two
// paths that return Fail::None; after a failure it still holds what it held before. A name that
// does not fit gives Unrecognized, kept apart from Field, which stands for data that could not be
// read.
Fail BytesContent::Decode(DecodeContext& c, Type& v) {
  ncstring name;
  if (!DecodeString(c, name).ok) return Fail::Field;
  if (name.empty()) {
    // The member may hold content from earlier, so an empty name has to clear it.
    v.Reset();
    return Fail::None;
  }
  // Refused by its name alone: nothing is created for another class.
  if (!OnlyBytes(name.AsSeq())) return Fail::Unrecognized;
  // Asked before the allocation, so that a refusal by the context ends the decoding with no object
  // created.
  if (!c.TakeObjects()) return Fail::Field;
  // The RefPtr owns the object from the start, so the early return below releases it when its
  // bytes cannot be read.
  RefPtr<QtBytes> b(new QtBytes);
  if (!b->Decode(c).ok) return Fail::Field;
  // Assigned only once the content is complete, so a half-read QtBytes never becomes visible in
  // the message.
  v = b;
  return Fail::None;
}

}  // namespace wire::ssh

// Every class defined here is also named in RegisterSshClientQuanta below; a new client message
// needs both lines.
SSH_QUANTUM_DEFINE(QtSshClientHandleRequest)
SSH_QUANTUM_DEFINE(QtSshResponseFailure)
SSH_QUANTUM_DEFINE(QtSshChannelEofEx)
SSH_QUANTUM_DEFINE(QtSshChannelCloseEx)
SSH_QUANTUM_DEFINE(QtFtpBridgeLine)
SSH_QUANTUM_DEFINE(QtFtpBridgeAbort)
SSH_QUANTUM_DEFINE(QtTerminalConfigRequest)
SSH_QUANTUM_DEFINE(QtTerminalConfig)
SSH_QUANTUM_DEFINE(QtTerminalLog)
SSH_QUANTUM_DEFINE(QtAuthAgentCtrl)
SSH_QUANTUM_DEFINE(QtAuthAgentRequestIdentities)
SSH_QUANTUM_DEFINE(QtAuthAgentIdentity)
SSH_QUANTUM_DEFINE(QtAuthAgentIdentitiesAnswer)
SSH_QUANTUM_DEFINE(QtAuthAgentSignRequest)
SSH_QUANTUM_DEFINE(QtAuthAgentSignResponse)
SSH_QUANTUM_DEFINE(QtAuthAgentPacket)

void RegisterSshClientQuanta(QuantumRegistry& r) {
  // Channel and request control.
  RegisterQuantumClasses<QtSshClientHandleRequest, QtSshResponseFailure, QtSshChannelEofEx, QtSshChannelCloseEx>(r);
  // FTP bridge and terminal helper.
  RegisterQuantumClasses<QtFtpBridgeLine, QtFtpBridgeAbort, QtTerminalConfigRequest, QtTerminalConfig,
                         QtTerminalLog>(r);
  // SSH agent.
  RegisterQuantumClasses<QtAuthAgentCtrl, QtAuthAgentRequestIdentities, QtAuthAgentIdentity,
                         QtAuthAgentIdentitiesAnswer, QtAuthAgentSignRequest, QtAuthAgentSignResponse,
                         QtAuthAgentPacket>(r);
}

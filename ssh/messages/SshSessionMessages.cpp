// The messages after the first key exchange: extension negotiation, service,
// session identifier, authentication and unimplemented.
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshExtensions.h"
#include "ssh/messages/QtSshNewCompressState.h"
#include "ssh/messages/QtSshElevated.h"
#include "ssh/messages/QtSshServiceRequest.h"
#include "ssh/messages/QtSshServiceAccept.h"
#include "ssh/messages/QtSshSessionId.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"
#include "ssh/messages/QtSshUserAuthSuccessSent.h"
#include "ssh/messages/QtSshUnimplemented.h"

#include "framework/QuantumCodec.h"

// Defines the operations of the extension, service, session and authentication messages, and adds
// a helper that describes a no-flow-control value. The helper returns a null reference for the two
// recognised values and a text for others, so a caller must test the result before using it.
SSH_QUANTUM_DEFINE(QtSshExtInfo)
SSH_QUANTUM_DEFINE(QtSshExtensions)
SSH_QUANTUM_DEFINE(QtSshNewCompressState)
SSH_QUANTUM_DEFINE(QtSshElevated)
SSH_QUANTUM_DEFINE(QtSshServiceRequest)
SSH_QUANTUM_DEFINE(QtSshServiceAccept)
SSH_QUANTUM_DEFINE(QtSshSessionId)
SSH_QUANTUM_DEFINE(QtSshUserAuthSuccess)
SSH_QUANTUM_DEFINE(QtSshUserAuthSuccessSent)
SSH_QUANTUM_DEFINE(QtSshUnimplemented)

#include "base/HexEncode.h"

RefPtrConst<QtStr> NoFlowControlValueDesc(SeqPtr<unsigned char> value) {
  // Exactly one byte is accepted: "p" gives null, while "pp" goes on to be described in hex.
  if (value.size() == 1 && (value[0] == 'p' || value[0] == 's')) return RefPtrConst<QtStr>();
  if (value.empty()) return RefPtrConst<QtStr>(new QtStr(u"(empty)"));
  // A long value is cut so that a peer cannot fill the log with it.
  constexpr uint64_t kShown = 40, kCutFrom = 55;
  // 54 bytes are still shown whole; 55 give the first 40 in hex, followed by "... (40 of 55 bytes
  // shown)".
  const bool cut = value.size() >= kCutFrom;
  RefPtr<QtStr> desc(new QtStr);
  HexEncode(cut ? SeqPtr<unsigned char>(value.data(), kShown) : value, desc.GetRef(), false, 0, "", false);
  if (cut) {
    desc->append(u"... (40 of ");
    AppendDecimal(desc.GetRef(), value.size());
    desc->append(u" bytes shown)");
  }
  return desc;
}

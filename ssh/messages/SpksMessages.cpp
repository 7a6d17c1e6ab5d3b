// The public-key subsystem messages: operations generated from their field
// lists, and the rule of what a packet may carry.
#include "framework/QuantumCodec.h"
#include "framework/QuantumRegistry.h"
#include "ssh/messages/QtSpksAdd.h"
#include "ssh/messages/QtSpksAddAttribute.h"
#include "ssh/messages/QtSpksAttribute.h"
#include "ssh/messages/QtSpksPacket.h"
#include "ssh/messages/QtSpksPublicKey.h"
#include "ssh/messages/QtSpksPublicKeyAttribute.h"
#include "ssh/messages/QtSpksRemove.h"
#include "ssh/messages/QtSpksStatus.h"
#include "ssh/messages/QtSpksUnrecognized.h"
#include "ssh/messages/QtSpksVersion.h"

namespace wire::ssh {

bool SpksBodyRule::Allows(SeqPtr<char> name) {
  if (OneOf<QtSpksVersion, QtSpksAdd, QtSpksRemove, QtSpksStatus, QtSpksPublicKey, QtSpksAttribute,
            QtSpksUnrecognized>::Allows(name))
    return true;
  // A name nobody registered fails as unrecognised, after this check.
  const QuantumRegistry* reg = QuantumRegistry::Instance();
  return !reg || !reg->Find(name);
}

}  // namespace wire::ssh

SSH_QUANTUM_DEFINE(QtSpksAddAttribute)
SSH_QUANTUM_DEFINE(QtSpksPublicKeyAttribute)
SSH_QUANTUM_DEFINE(QtSpksVersion)
SSH_QUANTUM_DEFINE(QtSpksAdd)
SSH_QUANTUM_DEFINE(QtSpksRemove)
SSH_QUANTUM_DEFINE(QtSpksStatus)
SSH_QUANTUM_DEFINE(QtSpksPublicKey)
SSH_QUANTUM_DEFINE(QtSpksAttribute)
SSH_QUANTUM_DEFINE(QtSpksUnrecognized)
SSH_QUANTUM_DEFINE(QtSpksPacket)

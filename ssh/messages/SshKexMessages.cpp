// The messages of a key exchange: start, trigger, algorithm lists, handler
// input and result, key material, completion.
#include "ssh/messages/QtSshDhGroupInfo.h"
#include "ssh/messages/QtSshKexResult.h"
#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshXeAddInfo.h"
#include "ssh/messages/QtSshKexInfo.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/QtSshKexTrigger.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/QtSshHostKeyAlgs.h"
#include "ssh/messages/QtSshKexMismatch.h"
#include "ssh/messages/QtSshInKexDone.h"
#include "ssh/messages/QtSshOutKexDone.h"

#include "framework/QuantumCodec.h"

// Supplies the operation bodies of the key-exchange messages, one class a line. A member of the
// wire::ssh::Object form, such as a signer, is skipped by Encode and emptied by Decode, so it does
// not survive a round trip through the encoding; a dump says only whether it is present.
SSH_QUANTUM_DEFINE(QtSshDhGroupInfo)
SSH_QUANTUM_DEFINE(QtSshKexResult)
SSH_QUANTUM_DEFINE(QtSshKeyMaterial)
SSH_QUANTUM_DEFINE(QtSshXeAddInfo)
SSH_QUANTUM_DEFINE(QtSshKexInfo)
SSH_QUANTUM_DEFINE(QtSshKexGssError)
SSH_QUANTUM_DEFINE(QtSshKexTrigger)
SSH_QUANTUM_DEFINE(QtSshKexStart)
SSH_QUANTUM_DEFINE(QtSshHostKeyAlgs)
SSH_QUANTUM_DEFINE(QtSshKexMismatch)
SSH_QUANTUM_DEFINE(QtSshInKexDone)
SSH_QUANTUM_DEFINE(QtSshOutKexDone)

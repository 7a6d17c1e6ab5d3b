// The messages of a connection's start: version check, algorithm lists,
// debug messages, host-key check and packets.
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/messages/QtSshVersionVerify.h"
#include "ssh/messages/QtSshAlgs.h"
#include "ssh/messages/QtSshDebug.h"
#include "ssh/messages/QtSshHostKeyVerified.h"
#include "ssh/messages/QtSshHostKey.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshOutPacket.h"

#include "framework/QuantumCodec.h"

SSH_QUANTUM_DEFINE(QtSshVersionVerified)
SSH_QUANTUM_DEFINE(QtSshVersionVerify)
SSH_QUANTUM_DEFINE(QtSshAlgs)
SSH_QUANTUM_DEFINE(QtSshDebug)
SSH_QUANTUM_DEFINE(QtSshHostKeyVerified)
SSH_QUANTUM_DEFINE(QtSshHostKey)
SSH_QUANTUM_DEFINE(QtSshInPacket)
SSH_QUANTUM_DEFINE(QtSshOutPacket)

// The messages of a channel's life: set-up, opening, traffic, requests and
// responses.
#include "ssh/messages/QtSshChannelSetup.h"
#include "ssh/messages/QtSshChannelOpen.h"
#include "ssh/messages/QtSshChannelOpenCfm.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "ssh/messages/QtSshChannelData.h"
#include "ssh/messages/QtSshChannelWindowAdjust.h"
#include "ssh/messages/QtSshChannelClose.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"
#include "ssh/messages/QtSshSendRequest.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/QtSshOutstandingRequest.h"

#include "framework/QuantumCodec.h"

// Each line generates the operations of one class from the field list in its header, so the fields
// are not repeated here. Defining a class does not register it: RegisterSshQuanta names these same
// classes in its connection list, and a new channel message needs a line in both places.
SSH_QUANTUM_DEFINE(QtSshChannelSetup)
SSH_QUANTUM_DEFINE(QtSshChannelOpen)
SSH_QUANTUM_DEFINE(QtSshChannelOpenCfm)
SSH_QUANTUM_DEFINE(QtSshChannelOpenFailure)
SSH_QUANTUM_DEFINE(QtSshChannelData)
SSH_QUANTUM_DEFINE(QtSshChannelWindowAdjust)
SSH_QUANTUM_DEFINE(QtSshChannelClose)
SSH_QUANTUM_DEFINE(QtSshRequest)
SSH_QUANTUM_DEFINE(QtSshResponse)
SSH_QUANTUM_DEFINE(QtSshSendRequest)
SSH_QUANTUM_DEFINE(QtSshSendChannelOpen)
SSH_QUANTUM_DEFINE(QtSshOutstandingRequest)

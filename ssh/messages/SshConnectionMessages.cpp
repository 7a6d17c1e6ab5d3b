// The messages around the connection layer: factory registrations, tunnel
// port bundles, status and notifications, lifeline and shutdown.
#include "ssh/messages/QtSshAddRequestHandlerFactory.h"
#include "ssh/messages/QtSshRemoveRequestHandlerFactory.h"
#include "ssh/messages/QtSshAddRemoteChannelFactory.h"
#include "ssh/messages/QtSshRemoveRemoteChannelFactory.h"
#include "ssh/messages/QtSshTunnelInitiatorPorts.h"
#include "ssh/messages/QtSshTunnelInitiatorPortsReply.h"
#include "ssh/messages/QtSshTunnelResponderTarget.h"
#include "ssh/messages/QtSshTunnelResponderPorts.h"
#include "ssh/messages/QtSshTunnelResponderPortsReply.h"
#include "ssh/messages/QtSshPacketEncoderStatus.h"
#include "ssh/messages/QtSshPacketBufferStatus.h"
#include "ssh/messages/QtSshNotifyActivity.h"
#include "ssh/messages/QtSshNotifyChannelOpen.h"
#include "ssh/messages/QtSshNotifyChannelClose.h"
#include "ssh/messages/QtSshNotifyChannelData.h"
#include "ssh/messages/QtSshShutdownHigherLayers.h"
#include "ssh/messages/QtSshLifelinePort.h"

#include "framework/QuantumCodec.h"

// Gives the connection layer's message classes the bodies of the operations their headers declare:
// type id, dump, encode, decode and footprint. Each use of the macro generates them for one class,
// and the footprint is the sizeof of that class plus what its members add. The class must be
// complete at that point, so its header has to be included above. A class may be named this way in
// only one source file, since a second use would define the same member functions twice and break
// the link.
SSH_QUANTUM_DEFINE(QtSshAddRequestHandlerFactory)
SSH_QUANTUM_DEFINE(QtSshRemoveRequestHandlerFactory)
SSH_QUANTUM_DEFINE(QtSshAddRemoteChannelFactory)
SSH_QUANTUM_DEFINE(QtSshRemoveRemoteChannelFactory)
SSH_QUANTUM_DEFINE(QtSshTunnelInitiatorPorts)
SSH_QUANTUM_DEFINE(QtSshTunnelInitiatorPortsReply)
SSH_QUANTUM_DEFINE(QtSshTunnelResponderTarget)
SSH_QUANTUM_DEFINE(QtSshTunnelResponderPorts)
SSH_QUANTUM_DEFINE(QtSshTunnelResponderPortsReply)
SSH_QUANTUM_DEFINE(QtSshPacketEncoderStatus)
SSH_QUANTUM_DEFINE(QtSshPacketBufferStatus)
SSH_QUANTUM_DEFINE(QtSshNotifyActivity)
SSH_QUANTUM_DEFINE(QtSshNotifyChannelOpen)
SSH_QUANTUM_DEFINE(QtSshNotifyChannelClose)
SSH_QUANTUM_DEFINE(QtSshNotifyChannelData)
SSH_QUANTUM_DEFINE(QtSshShutdownHigherLayers)
SSH_QUANTUM_DEFINE(QtSshLifelinePort)

/*
 * Enters the SSH message classes in a registry that the caller owns and passes in, so that a class
 * can be found by its type name. The classes go to RegisterQuantumClasses as template arguments,
 * which is why their headers are included here, while the operations of the channel, client and
 * public-key messages are generated in their own source files. The client's messages are the
 * exception: their list stands beside their operations, and control passes to
 * RegisterSshClientQuanta for them. Nothing is kept between calls; the registry passed in is the
 * only thing that the function works on.
 */
#include "ssh/messages/RegisterSshQuanta.h"

#include "framework/QuantumRegistry.h"
#include "ssh/messages/QtSpksPacket.h"
#include "ssh/messages/QtSshAddRemoteChannelFactory.h"
#include "ssh/messages/QtSshAddRequestHandlerFactory.h"
#include "ssh/messages/QtSshAlgs.h"
#include "ssh/messages/QtSshChannelClose.h"
#include "ssh/messages/QtSshChannelData.h"
#include "ssh/messages/QtSshChannelOpen.h"
#include "ssh/messages/QtSshChannelOpenCfm.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "ssh/messages/QtSshChannelOptions.h"
#include "ssh/messages/QtSshChannelSetup.h"
#include "ssh/messages/QtSshChannelWindowAdjust.h"
#include "ssh/messages/QtSshDebug.h"
#include "ssh/messages/QtSshDebugOptions.h"
#include "ssh/messages/QtSshDhGroupInfo.h"
#include "ssh/messages/QtSshElevated.h"
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshExtensions.h"
#include "ssh/messages/QtSshHostKey.h"
#include "ssh/messages/QtSshHostKeyAlgs.h"
#include "ssh/messages/QtSshHostKeyVerified.h"
#include "ssh/messages/QtSshInKexDone.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/QtSshKexInfo.h"
#include "ssh/messages/QtSshKexMismatch.h"
#include "ssh/messages/QtSshKexResult.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/QtSshKexTrigger.h"
#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshLifelinePort.h"
#include "ssh/messages/QtSshNewCompressState.h"
#include "ssh/messages/QtSshNotifyActivity.h"
#include "ssh/messages/QtSshNotifyChannelClose.h"
#include "ssh/messages/QtSshNotifyChannelData.h"
#include "ssh/messages/QtSshNotifyChannelOpen.h"
#include "ssh/messages/QtSshObfsSeed.h"
#include "ssh/messages/QtSshObfsStatus.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "ssh/messages/QtSshOptions.h"
#include "ssh/messages/QtSshOutKexDone.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshOutstandingRequest.h"
#include "ssh/messages/QtSshPacketBufferStatus.h"
#include "ssh/messages/QtSshPacketEncoderStatus.h"
#include "ssh/messages/QtSshRecvBasedKeepAliveTrigger.h"
#include "ssh/messages/QtSshRemoveRemoteChannelFactory.h"
#include "ssh/messages/QtSshRemoveRequestHandlerFactory.h"
#include "ssh/messages/QtSshReorderAlgs.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/QtSshSendRequest.h"
#include "ssh/messages/QtSshServiceAccept.h"
#include "ssh/messages/QtSshServiceRequest.h"
#include "ssh/messages/QtSshSessionId.h"
#include "ssh/messages/QtSshShutdownHigherLayers.h"
#include "ssh/messages/QtSshTunnelInitiatorPorts.h"
#include "ssh/messages/QtSshTunnelInitiatorPortsReply.h"
#include "ssh/messages/QtSshTunnelResponderPorts.h"
#include "ssh/messages/QtSshTunnelResponderPortsReply.h"
#include "ssh/messages/QtSshTunnelResponderTarget.h"
#include "ssh/messages/QtSshUnimplemented.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"
#include "ssh/messages/QtSshUserAuthSuccessSent.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/messages/QtSshVersionVerify.h"
#include "ssh/messages/QtSshXeAddInfo.h"
#include "ssh/messages/SshClientMessages.h"

// A new message class needs a line in one of these lists as well as its SSH_QUANTUM_DEFINE, and
// each class stands in one list only. Messages with Local ports, such as QtSshSendRequest, are
// listed too, because they still have an encoding; QtSspiResult is not, because it is never
// serialised. Being listed also matters to SpksBodyRule::Allows when r is the registry that
// QuantumRegistry::Instance() returns: a packet body named "QtSshRequest" is found there and
// refused by the rule, whereas a name that nobody registered passes the rule and fails later as
// unrecognised.
void RegisterSshQuanta(QuantumRegistry& r) {
  // Transport, key exchange and authentication.
  RegisterQuantumClasses<
      QtSshVersionVerified, QtSshVersionVerify, QtSshAlgs, QtSshDebug, QtSshHostKeyVerified, QtSshHostKey,
      QtSshInPacket, QtSshOutPacket, QtSshDhGroupInfo, QtSshKexResult, QtSshKeyMaterial, QtSshXeAddInfo, QtSshKexInfo,
      QtSshKexGssError, QtSshKexTrigger, QtSshKexStart, QtSshHostKeyAlgs, QtSshKexMismatch, QtSshInKexDone,
      QtSshOutKexDone, QtSshExtInfo, QtSshExtensions, QtSshNewCompressState, QtSshElevated, QtSshServiceRequest,
      QtSshServiceAccept, QtSshSessionId, QtSshUserAuthSuccess, QtSshUserAuthSuccessSent, QtSshUnimplemented>(r);
  // Connection, channels, tunnels and options.
  RegisterQuantumClasses<QtSshChannelSetup, QtSshChannelOpen, QtSshChannelOpenCfm, QtSshChannelOpenFailure,
                         QtSshChannelData, QtSshChannelWindowAdjust, QtSshChannelClose, QtSshRequest, QtSshResponse,
                         QtSshSendRequest, QtSshSendChannelOpen, QtSshOutstandingRequest, QtSshAddRequestHandlerFactory,
                         QtSshRemoveRequestHandlerFactory, QtSshAddRemoteChannelFactory,
                         QtSshRemoveRemoteChannelFactory, QtSshTunnelInitiatorPorts, QtSshTunnelInitiatorPortsReply,
                         QtSshTunnelResponderTarget, QtSshTunnelResponderPorts, QtSshTunnelResponderPortsReply,
                         QtSshPacketEncoderStatus, QtSshPacketBufferStatus, QtSshNotifyActivity, QtSshNotifyChannelOpen,
                         QtSshNotifyChannelClose, QtSshNotifyChannelData, QtSshShutdownHigherLayers, QtSshLifelinePort,
                         QtSshOptions, QtSshChannelOptions, QtSshDebugOptions, QtSshRecvBasedKeepAliveTrigger,
                         QtSshObfuscation, QtSshObfsSeed, QtSshObfsStatus, QtSshReorderAlgs>(r);
  // The client's own messages.
  RegisterSshClientQuanta(r);
  // The public-key subsystem's packets and their bodies.
  RegisterQuantumClasses<QtSpksAddAttribute, QtSpksPublicKeyAttribute, QtSpksVersion, QtSpksAdd, QtSpksRemove,
                         QtSpksStatus, QtSpksPublicKey, QtSpksAttribute, QtSpksUnrecognized, QtSpksPacket>(r);
}

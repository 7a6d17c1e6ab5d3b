/*
 * Enters the generic quanta into a registry, in one call whose template argument list names the
 * classes. Each class needs its full definition here, hence one include for each class in the
 * list.
 */
#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtAccepted.h"
#include "framework/quanta/QtAddTrigger.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBindAck.h"
#include "framework/quanta/QtBuffer.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtConnectProxySuccess.h"
#include "framework/quanta/QtConnected.h"
#include "framework/quanta/QtCrypt.h"
#include "framework/quanta/QtDataAck.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtDatagram.h"
#include "framework/quanta/QtDatagramSendError.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtListen.h"
#include "framework/quanta/QtListenPort.h"
#include "framework/quanta/QtNameValue.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtSocketReader.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtSuccess.h"
#include "framework/quanta/QtTrigger.h"
#include "framework/quanta/RegisterGenericQuanta.h"

// A new generic quantum needs both its include above and a place in this list to be registered
// here. QtWithheldBytes is absent on purpose of its design: it overrides only Dump, so it goes by
// the type name it inherits from QtBytes, which is listed.
void RegisterGenericQuanta(QuantumRegistry& r) {
  RegisterQuantumClasses<QtTrigger, QtAddTrigger, QtConnect, QtBindAck, QtConnected, QtConnectProxy,
                         QtConnectProxySuccess, QtSuccess, QtListen, QtListenPort, QtAccepted, QtAbort, QtEof,
                         QtDataRate, QtSocketReader, QtError, QtNameValue, QtNameValueTree, QtDatagram,
                         QtDatagramSendError, QtBuffer, QtExitCode, QtBandwidthCtrl, QtBytesCount, QtDataAck, QtBytes,
                         QtStr, QtCrypt>(r);
}

#include "framework/quanta/RegisterGenericQuanta.h"

#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtAddTrigger.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBindAck.h"
#include "framework/quanta/QtBuffer.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtConnectProxySuccess.h"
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
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtSuccess.h"
#include "framework/quanta/QtTrigger.h"

void RegisterGenericQuanta(QuantumRegistry& r) {
  RegisterQuantumClasses<QtTrigger, QtAddTrigger, QtConnect, QtBindAck, QtConnectProxy, QtConnectProxySuccess,
                         QtSuccess, QtListen, QtListenPort, QtAbort, QtEof, QtDataRate, QtError, QtNameValue,
                         QtNameValueTree, QtDatagram, QtDatagramSendError, QtBuffer, QtExitCode, QtBandwidthCtrl,
                         QtBytesCount, QtDataAck, QtBytes, QtStr, QtCrypt>(r);
}

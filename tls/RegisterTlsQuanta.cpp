/*
 * Hands the twelve TLS message classes to the registry in one template call. QtTlsVersion and
 * QtTlsSuite are listed in their own right beside QtTlsHello, whose lists hold them; a class left
 * out is not registered by this routine.
 */
#include "tls/RegisterTlsQuanta.h"

#include "framework/QuantumRegistry.h"
#include "tls/QtTlsAlertNotify.h"
#include "tls/QtTlsClientAuthQuery.h"
#include "tls/QtTlsHello.h"
#include "tls/QtTlsHelloAck.h"
#include "tls/QtTlsNegotiateReply.h"
#include "tls/QtTlsNegotiateStart.h"
#include "tls/QtTlsNegotiated.h"
#include "tls/QtTlsRenegotiate.h"
#include "tls/QtTlsSetup.h"
#include "tls/QtTlsShutdown.h"
#include "tls/QtTlsSuite.h"
#include "tls/QtTlsVersion.h"

void RegisterTlsQuanta(QuantumRegistry& r) {
  RegisterQuantumClasses<QtTlsSetup, QtTlsRenegotiate, QtTlsNegotiated, QtTlsClientAuthQuery, QtTlsNegotiateReply,
                         QtTlsNegotiateStart, QtTlsShutdown, QtTlsVersion, QtTlsSuite, QtTlsHello, QtTlsHelloAck,
                         QtTlsAlertNotify>(r);
}

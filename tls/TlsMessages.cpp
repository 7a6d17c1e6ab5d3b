// The operations of every TLS message class, generated from their field lists.
#include "framework/QuantumCodec.h"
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

// These lines name the same twelve classes, in the same order, as RegisterTlsQuanta. A new message
// class needs an entry in both places: here for the definitions of its operations, there so that
// the registry knows it. Its header must be included above as well.
TLS_QUANTUM_DEFINE(QtTlsSetup)
TLS_QUANTUM_DEFINE(QtTlsRenegotiate)
TLS_QUANTUM_DEFINE(QtTlsNegotiated)
TLS_QUANTUM_DEFINE(QtTlsClientAuthQuery)
TLS_QUANTUM_DEFINE(QtTlsNegotiateReply)
TLS_QUANTUM_DEFINE(QtTlsNegotiateStart)
TLS_QUANTUM_DEFINE(QtTlsShutdown)
TLS_QUANTUM_DEFINE(QtTlsVersion)
TLS_QUANTUM_DEFINE(QtTlsSuite)
TLS_QUANTUM_DEFINE(QtTlsHello)
TLS_QUANTUM_DEFINE(QtTlsHelloAck)
TLS_QUANTUM_DEFINE(QtTlsAlertNotify)

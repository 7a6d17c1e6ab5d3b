// QtSshRecvBasedKeepAliveTrigger: the packet decoder asks the connection
// layer to send a keep-alive global request (SshKeepAliveRequestName)
// because nothing was received for the keep-alive interval. No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshRecvBasedKeepAliveTrigger : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshRecvBasedKeepAliveTrigger, 0)
};

// The domain of this system's vendor extension names (the keep-alive global
// request, the srvside channel types): the one that the environment setting
// KRO_SSH_KEEPALIVE_DOMAIN names, or this system's own domain
// "kroserver64.net" when it is unset or empty.
ncstring SshVendorDomain();

// A vendor extension name: base, "@" and SshVendorDomain().
ncstring SshVendorName(SeqPtr<char> base);

// The name of the keep-alive global request: "keep-alive@" and the vendor
// domain.
ncstring SshKeepAliveRequestName();

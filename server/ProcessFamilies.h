// The families of message classes the process registers above the
// framework's own, in the order the process entry registers them.
#pragma once

#include "framework/QuantumRegistry.h"

// File-system protocol, SFTP, server link, SSH and TLS.
void RegisterProcessFamilies(QuantumRegistry& r);

// getservbyname: a service's port from the system's services database
// (netbase's /etc/services here), looked up through glibc's reentrant
// lookup so that threads never share a result buffer.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

// The service's port in network byte order; false with WSANO_DATA as the
// thread's last error when the database has no such service for the
// protocol (or the name is empty).
bool GetServicePortByName(const char* name, const char* protocol, uint16_t* portNetOrder);

/*
 * Asks the services database through getservbyname_r, with the result kept in a stack buffer, and
 * turns an unknown name or a failed lookup into one last-error code.
 */
#include "platform/ServiceLookup.h"

#include <netdb.h>

#include "platform/LastError.h"
#include "platform/WinError.h"

bool GetServicePortByName(const char* name, const char* protocol, uint16_t* portNetOrder) {
  if (name && *name) {
    servent entry{};
    servent* found = nullptr;
    char buffer[4096];
    if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &found) == 0 && found) {
      *portNetOrder = static_cast<uint16_t>(found->s_port);
      return true;
    }
  }
  SetLastError(WSANO_DATA);
  return false;
}

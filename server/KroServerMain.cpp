// The program KroServer64: the file-transfer subsystem process that the SSH
// server starts (see SubsystemProcess.h for how it must be started).
#include "fsproto/RegisterFsprotoQuanta.h"
#include "link/RegisterLinkQuanta.h"
#include "server/StaticRegistration.h"
#include "server/SubsystemProcess.h"
#include "sftp/RegisterSftpQuanta.h"
#include "ssh/messages/RegisterSshQuanta.h"
#include "tls/RegisterTlsQuanta.h"

int main() {
  // Every family of message classes and every layer's process-wide objects
  // exist before anything else runs, for the life of the process.
  StaticRegistration startup({RegisterFsprotoQuanta, RegisterSftpQuanta, RegisterLinkQuanta, RegisterSshQuanta,
                                 RegisterTlsQuanta});
  return RunMainGuarded(&RunSubsystemProcess);
}

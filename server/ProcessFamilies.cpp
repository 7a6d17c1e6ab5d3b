/*
 * Hands the caller's registry to one registration routine per family, in a fixed order, and keeps
 * no state itself.
 */
#include "server/ProcessFamilies.h"

#include "fsproto/RegisterFsprotoQuanta.h"
#include "link/RegisterLinkQuanta.h"
#include "sftp/RegisterSftpQuanta.h"
#include "ssh/messages/RegisterSshQuanta.h"
#include "tls/RegisterTlsQuanta.h"

void RegisterProcessFamilies(QuantumRegistry& r) {
  RegisterFsprotoQuanta(r);
  RegisterSftpQuanta(r);
  RegisterLinkQuanta(r);
  RegisterSshQuanta(r);
  RegisterTlsQuanta(r);
}

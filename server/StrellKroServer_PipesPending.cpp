// Placeholder for the pipe set-up of the front end, which lands in its own
// file (server/StrellKroServer_Pipes.cpp); the branch that brings it
// deletes this file.
#include "base/WException.h"
#include "server/StrellKroServer.h"

void StrellKroServer::SetUpPipes() {
  throw WLitException(u"StrellKroServer: the server pipes are not part of this build");
}

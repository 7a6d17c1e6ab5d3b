// The front end's file-system root.
#include "server/StrellKroServer.h"
#include "vfs/StrellKroRoot.h"

OwnPtr<StrellComponent> StrellKroServer::CreateRoot() { return OwnPtr<StrellComponent>(new StrellKroRoot); }

// The front end's file-system root.
#include "base/WException.h"
#include "server/StrellKroServer.h"

OwnPtr<StrellComponent> StrellKroServer::CreateRoot() {
  // The root's request handling joins the build with its own files; until
  // then every session ends in its set-up with this error.
  throw WLitException(u"StrellKroServer: the virtual file-system root is not part of this build");
}

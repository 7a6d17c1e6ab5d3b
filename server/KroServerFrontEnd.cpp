/*
 * Makes StrellKroServer behind the factory; the caller owns the new component.
 */
#include "server/KroServerFrontEnd.h"

#include "server/StrellKroServer.h"

OwnPtr<StrellComponent> CreateKroServerFrontEnd() { return OwnPtr<StrellComponent>(new StrellKroServer); }

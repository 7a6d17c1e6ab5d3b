// The registry every test of this folder decodes with: the framework's own
// classes and the file-system family, filed once for the whole run.
#include "fsproto/RegisterFsprotoQuanta.h"
#include "tests/framework/FamilyRegistry.h"

namespace {

::testing::Environment* const g_registry =
    ::testing::AddGlobalTestEnvironment(new testregistry::FamilyRegistry<RegisterFsprotoQuanta>);

}  // namespace

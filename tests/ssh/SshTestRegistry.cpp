// The registry every test of this folder decodes with: the framework's own
// classes and the SSH message family, filed once for the whole run.
#include "ssh/messages/RegisterSshQuanta.h"
#include "tests/framework/FamilyRegistry.h"

namespace {

::testing::Environment* const g_registry =
    ::testing::AddGlobalTestEnvironment(new testregistry::FamilyRegistry<RegisterSshQuanta>);

}  // namespace

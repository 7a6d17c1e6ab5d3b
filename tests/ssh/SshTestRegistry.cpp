// The registry every test of this folder decodes with: the framework's own
// classes and the SSH message family, filed once for the whole run.
#include <gtest/gtest.h>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "ssh/messages/RegisterSshQuanta.h"

namespace {

class RegistryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    m_registry = new QuantumRegistry;
    RegisterGenericQuanta(*m_registry);
    RegisterSshQuanta(*m_registry);
  }
  void TearDown() override { delete m_registry; }

 private:
  QuantumRegistry* m_registry = nullptr;
};

::testing::Environment* const g_registry = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

}  // namespace

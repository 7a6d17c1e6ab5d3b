// The registry a test program of one message family decodes with: the
// framework's own classes and the family's, filed once for the whole run
// (a global test environment, added by one source of the test program).
#pragma once

#include <gtest/gtest.h>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"

namespace testregistry {

template <void (*RegisterFamily)(QuantumRegistry&)>
class FamilyRegistry : public ::testing::Environment {
 public:
  void SetUp() override {
    m_registry = new QuantumRegistry;
    RegisterGenericQuanta(*m_registry);
    RegisterFamily(*m_registry);
  }
  void TearDown() override { delete m_registry; }

 private:
  QuantumRegistry* m_registry = nullptr;
};

}  // namespace testregistry

// What the file-system fuzz targets share: the registry of the family,
// filed once per process (the checked encode-decode-encode of a message is
// MessageFuzzSupport.h).
#pragma once

#include <cstdint>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "fsproto/RegisterFsprotoQuanta.h"
#include "fuzz/MessageFuzzSupport.h"

inline const QuantumRegistry& FsprotoFuzzRegistry() {
  static QuantumRegistry* const registry = [] {
    auto* r = new QuantumRegistry;
    RegisterGenericQuanta(*r);
    RegisterFsprotoQuanta(*r);
    return r;
  }();
  return *registry;
}

// Fuzzes the decoder of every server-link message and vector, as the
// control pipe and the standard pipes carry them: the input is one byte n,
// a type name of n bytes ("QtSubsysKro", "QtVectS[QtSubsysLog]", ...) and
// the bytes to decode as that class (checks: fuzz/MessageFuzzSupport.h).
#include <cstddef>
#include <cstdint>

#include "framework/quanta/RegisterGenericQuanta.h"
#include "fuzz/FsprotoFuzzSupport.h"
#include "link/RegisterLinkQuanta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuantumRegistry* const registry = [] {
    auto* r = new QuantumRegistry;
    RegisterGenericQuanta(*r);
    RegisterFsprotoQuanta(*r);
    RegisterLinkQuanta(*r);
    return r;
  }();
  FuzzMessageByName(*registry, "QtSubsys", data, size);
  return 0;
}

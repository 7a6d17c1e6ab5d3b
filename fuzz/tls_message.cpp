// Fuzzes the decoder of every TLS message and vector, chosen by its
// registered name: the input is one byte n, a type name of n bytes
// ("QtTlsHello", "QtVectS[QtTlsSuite]", ...) and the bytes to decode as
// that class.
//
// A decode that succeeds must report exactly what it consumed, and the
// message, written and decoded again, must give the same bytes, the same
// dump and the same footprint. A decode that fails must say why.
#include <cstddef>
#include <cstdint>

#include "framework/quanta/RegisterGenericQuanta.h"
#include "fuzz/MessageFuzzSupport.h"
#include "tls/RegisterTlsQuanta.h"

namespace {

const QuantumRegistry& TlsFuzzRegistry() {
  static QuantumRegistry* const registry = [] {
    auto* r = new QuantumRegistry;
    RegisterGenericQuanta(*r);
    RegisterTlsQuanta(*r);
    return r;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMessageByName(TlsFuzzRegistry(), "QtTls", data, size);
  return 0;
}

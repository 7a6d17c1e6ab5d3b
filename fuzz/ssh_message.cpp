// Fuzzes the decoder of every SSH message and vector of the family, the
// client's own messages included, chosen by its registered name: the input
// is one byte n, a type name of n bytes ("QtSshKexInfo",
// "QtVectS[QtSshHostKey]", "QtAuthAgentPacket", ...) and the bytes to decode
// as that class.
//
// A decode that succeeds must report exactly what it consumed, and the
// message, written and decoded again, must give the same bytes, the same
// dump and the same footprint. A decode that fails must say why.
#include <cstddef>
#include <cstdint>

#include "framework/quanta/RegisterGenericQuanta.h"
#include "fuzz/MessageFuzzSupport.h"
#include "ssh/messages/RegisterSshQuanta.h"

namespace {

const QuantumRegistry& SshFuzzRegistry() {
  static QuantumRegistry* const registry = [] {
    auto* r = new QuantumRegistry;
    RegisterGenericQuanta(*r);
    RegisterSshQuanta(*r);
    return r;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The family's names begin with one of these; each call skips the others.
  for (const char* prefix : {"QtSsh", "QtAuthAgent", "QtTerminal", "QtFtpBridge", "QtSpks"})
    FuzzMessageByName(SshFuzzRegistry(), prefix, data, size);
  return 0;
}

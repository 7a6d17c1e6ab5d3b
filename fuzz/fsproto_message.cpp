// Fuzzes the decoder of every file-system message and vector, as the event
// pipe and the server link read them: the input is one byte n, a type name
// of n bytes ("QtKroEvResponse", "QtVectS[QtKroName]", ...) and the bytes to
// decode as that class.
//
// A decode that succeeds must report exactly what it consumed, and the
// message, written and decoded again, must give the same bytes, the same
// dump and the same footprint. A decode that fails must say why.
#include <cstddef>
#include <cstdint>

#include "fuzz/FsprotoFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMessageByName(FsprotoFuzzRegistry(), "QtKro", data, size);
  return 0;
}

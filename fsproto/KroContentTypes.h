// Which class belongs to which request and response type, and which
// classes an envelope may carry as its content.
//
// The envelopes' decoders check the content's type name against these
// lists before they create anything (KroWire.h, wire::AnyOf): a request
// envelope carries one of the 33 request classes, a response envelope one
// of the 12 response classes, an item of event-handler details one of its
// three detail classes; the encoders refuse the same. Whether the class fits the envelope's m_type is the
// packet codec's check (KroDecoder, KroEncoder), made with the same tables.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "framework/Quantum.h"

// One row of the request-type or response-type table.
struct KroTypeRow {
  uint32_t type;
  // Internal types: admitted only where the check's flags have bit 0 set.
  bool internal;
  SeqPtr<char> (*typeId)();
  // Whether the object is an instance of the row's class.
  bool (*isA)(const QuantumS*);
};

// The row of a request type (3 ... 9003), or null for any other number.
const KroTypeRow* FindKroRequestType(uint32_t type);
// The row of a response type, or null. WinPathReply (1102) has a row: it is
// a response in the process and on the event pipe; the packet codec refuses
// it on its own.
const KroTypeRow* FindKroResponseType(uint32_t type);

struct KroRequestContents {
  static bool Allows(SeqPtr<char> typeName);
};

struct KroResponseContents {
  static bool Allows(SeqPtr<char> typeName);
};

struct KroEvAuxContents {
  static bool Allows(SeqPtr<char> typeName);
};

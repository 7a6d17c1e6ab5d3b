// What every TLS message class shares: the enumerations of its fields, the
// framework's wire forms, and TLS_QUANTUM_DEFINE(Class), which defines the
// five operations of a class declared with KRO_QUANTUM_WITH_CTOR(Class, 0,
// ...): the generated ones, with the object's own size as the base of its
// footprint.
//
// The unserialised references of these messages (credentials, contexts and
// reply ports, whose names begin with m_out) hold any quantum: they live in
// one process only, are never written, and Decode empties them.
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "tls/TlsEnums.h"

#define TLS_QUANTUM_DEFINE(Class)                                 \
  KRO_QUANTUM_DEFINE_ONLY(Class, GetTypeId, Dump, Encode, Decode) \
  uint64_t Class::Footprint() const { return sizeof(Class) + ::QtCodec::Footprint(*this); }

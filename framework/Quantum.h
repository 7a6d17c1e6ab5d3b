// Quantum: the base of every message that travels between components, and
// QuantumS: the base of the quanta that can be serialised.
//
// A quantum is reference counted (RefCountable is a virtual base, so an
// object has one count however many quantum bases it has), always created on
// the heap and held through RefPtr / RefPtrConst. It names its registered
// type, estimates the memory it holds and describes itself as text.
//
// Every quantum class C also has a static `QtTypeId()` returning the same
// name as its GetTypeId (for example "QtBytes", "QtVectS[QtStr]"); typed
// ports and the registry use it through QuantumTypeIdOf<C>().
//
// Message classes are not written by hand: see QuantumDecl.h.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/CodecResult.h"
#include "framework/DecodeContext.h"
#include "framework/DumpIndent.h"
#include "framework/EncodeContext.h"

class QuantumS;

class Quantum : public virtual RefCountable {
 public:
  // The registered type name of the most-derived class (no terminator).
  virtual SeqPtr<char> GetTypeId() const = 0;
  // Bytes the quantum holds: its own size plus, per owned heap block, the
  // block's capacity + 64; a nested quantum adds its own footprint + 64.
  virtual uint64_t Footprint() const = 0;
  // Text for traces and error texts; brief asks for long contents to be cut.
  virtual ncwstring Dump(DumpIndent indent, bool brief) const = 0;
  // The quantum as a serialisable one, null when it is not: one virtual
  // call where a dynamic_cast would walk the class graph (the framing
  // components ask once per frame).
  virtual QuantumS* AsSerializable() { return nullptr; }
  const QuantumS* AsSerializable() const { return const_cast<Quantum*>(this)->AsSerializable(); }
};

class QuantumS : public virtual Quantum {
 public:
  QuantumS* AsSerializable() override { return this; }
  using Quantum::AsSerializable;
  // Writes the quantum at the context's end; never throws for lack of room.
  virtual CodecResult Encode(EncodeContext& ctx) const = 0;
  // Reads one encoding into this object; never throws for bad data.
  virtual CodecResult Decode(DecodeContext& ctx) = 0;
};

template <class T>
inline SeqPtr<char> QuantumTypeIdOf() {
  return T::QtTypeId();
}

// As many spaces as indent.indent.
ncwstring IndentText(DumpIndent indent);

// "null" for an absent member; otherwise the member's dump one level deeper.
ncwstring DumpMember(DumpIndent indent, bool brief, const Quantum* member);

// A double as a wide output stream writes it by default: general notation,
// six significant digits ("1234.5", "1.23457e+06", "1e-05", "0").
ncwstring DoubleToWStr(double v);

// Appends an unsigned number in decimal.
void AppendDecimal(ncwstring& out, uint64_t v);
// Appends an ASCII text (type and member names) as wide characters.
void AppendAscii(ncwstring& out, SeqPtr<char> s);

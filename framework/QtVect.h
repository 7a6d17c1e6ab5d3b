// QtVect<T>: a quantum that carries an ordered list of quanta of class T and
// keeps a running total of their footprints. QtVectS<T>: its serialisable
// form, the way every list of messages is put on the wire.
//
// Wire form of QtVectS<T>: a 32-bit big-endian total size N, then the
// elements' own encodings one after another. There is no count: a reader
// takes elements until N bytes are used. Decoding creates every element as
// a new T, so a QtVectS cannot carry subclasses of T across a pipe.
//
// Every instance has the same dump and codec; their bodies are written once
// (QtVect.cpp) and an instance passes only what differs: how to reach its
// element i as a quantum, and its element factory (make one T, decode it,
// append it). So a message family's vectors cost a few small functions each.
#pragma once

#include <cstdint>

#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/Quantum.h"
#include "framework/RefPtrVect.h"

// "QtVect[" + element name + "]" and the like, built once per instance.
ncstring ComposeTypeId(SeqPtr<char> templateName, SeqPtr<char> argument);

// The shared bodies. self is the vector instance; at gives its element i.
using QtVectItemAt = const Quantum* (*)(const void* self, uint64_t i);
using QtVectItemAtS = const QuantumS* (*)(const void* self, uint64_t i);
// Creates one new element, decodes it from items and appends it to self;
// false when the element's decode failed (nothing appended).
using QtVectDecodeOne = bool (*)(void* self, DecodeContext& items);

// "QtVectS, 2 objects" and one "[i] <element dump>" line per element.
ncwstring QtVectDump(const ncwstring& typeName, const void* self, uint64_t count, QtVectItemAt at,
                     DumpIndent indent, bool brief);
// The wire form and texts of every QtVectS (see QtVectS below).
CodecResult QtVectSEncode(EncodeContext& ctx, const void* self, uint64_t count, QtVectItemAtS at);
CodecResult QtVectSDecode(DecodeContext& ctx, void* self, uint64_t count, QtVectDecodeOne decodeOne);

template <class T>
class QtVect : public virtual Quantum {
 public:
  static constexpr uint64_t npos = ~uint64_t(0);

  class IndexOutOfRange : public WException {
   public:
    SeqPtr<WCHAR> GetDescription() const override { return u"QtVect: index out of range"; }
  };
  class FootprintInconsistency : public WException {
   public:
    SeqPtr<WCHAR> GetDescription() const override {
      return u"QtVect: inconsistency in estimating total footprint";
    }
  };

  QtVect() = default;

  static SeqPtr<char> QtTypeId() {
    static const ncstring id = ComposeTypeId("QtVect", QuantumTypeIdOf<T>());
    return id.AsSeq();
  }

  // Heads the dump: "QtVect" (QtVectS: "QtVectS").
  virtual ncwstring GetTypeName() const { return ncwstring(u"QtVect"); }

  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return m_totalFootprint + 104; }

  ncwstring Dump(DumpIndent indent, bool brief) const override {
    return QtVectDump(GetTypeName(), this, m_elements.size(), &ItemAt, indent, brief);
  }

  // Appends a reference (never null) and adds the element's footprint, taken
  // once now, to the total; returns that footprint.
  uint64_t Add(const RefPtrConst<T>& p) {
    m_elements.push_back(p.Get());
    const uint64_t fp = m_elements.back()->Footprint();
    m_totalFootprint += fp;
    return fp;
  }

  uint64_t Size() const { return m_elements.size(); }
  const T* At(uint64_t i) const { return m_elements.at(i); }
  RefPtrConst<T> ConstPtrAt(uint64_t i) const { return m_elements.const_ptr_at(i); }
  const T* Front() const { return m_elements.front(); }
  void Reserve(uint64_t n) { m_elements.reserve(n); }

  // Removes count elements from pos (npos: to the end), releasing them.
  void Erase(uint64_t pos, uint64_t count = npos) {
    const uint64_t n = m_elements.size();
    if (pos >= n || (count != npos && count > n - pos)) throw IndexOutOfRange();
    const uint64_t end = count == npos ? n : pos + count;
    uint64_t removed = 0;
    for (uint64_t i = pos; i < end; ++i) {
      const uint64_t fp = m_elements.at(i)->Footprint();
      if (fp > m_totalFootprint - removed) throw FootprintInconsistency();
      removed += fp;
    }
    m_totalFootprint -= removed;
    m_elements.erase(pos, end - pos);
    if (m_elements.size() == 0 && m_totalFootprint != 0) throw FootprintInconsistency();
  }

  const RefPtrConstVect<T>& Elements() const { return m_elements; }

 protected:
  static const Quantum* ItemAt(const void* self, uint64_t i) { return static_cast<const QtVect*>(self)->At(i); }

  uint64_t m_totalFootprint = 0;
  RefPtrConstVect<T> m_elements;
};

template <class T>
class QtVectS : public QtVect<T>, public virtual QuantumS {
 public:
  QtVectS() = default;

  static SeqPtr<char> QtTypeId() {
    static const ncstring id = ComposeTypeId("QtVectS", QuantumTypeIdOf<T>());
    return id.AsSeq();
  }

  ncwstring GetTypeName() const override { return ncwstring(u"QtVectS"); }
  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return QtVect<T>::Footprint(); }
  ncwstring Dump(DumpIndent indent, bool brief) const override { return QtVect<T>::Dump(indent, brief); }

  // Wire form: total size N, then the elements' encodings. Failures:
  // "Error encoding item i of n in QtVectS::Encode()" after the element's
  // own texts, and the frame's: "Total size N exceeds WORD32_MAX in
  // QtVectS::Encode()", "Error encoding total size N in QtVectS::Encode()",
  // "Error encoding data of size N in QtVectS::Encode()".
  CodecResult Encode(EncodeContext& ctx) const override {
    return QtVectSEncode(ctx, this, this->m_elements.size(), &ItemAtS);
  }

  // Appends the decoded elements to those already held. Failures: the
  // frame's texts ("Error decoding data size in QtVectS::Decode()",
  // "Insufficient input to decode N bytes in QtVectS::Decode()"), or the
  // element's own texts then "Error decoding item k in QtVectS::Decode()",
  // k being the number of elements held then; earlier elements stay.
  CodecResult Decode(DecodeContext& ctx) override {
    return QtVectSDecode(ctx, this, this->m_elements.size(), &DecodeOne);
  }

 private:
  static const QuantumS* ItemAtS(const void* self, uint64_t i) { return static_cast<const QtVectS*>(self)->At(i); }
  static bool DecodeOne(void* self, DecodeContext& items) {
    RefPtr<T> e(new T);
    if (!e->Decode(items).ok) return false;
    static_cast<QtVectS*>(self)->Add(e);
    return true;
  }
};

// The dump of an out-port quantum: its type name, ": 0x" and its address in
// upper-case hexadecimal without leading zeros.
ncwstring DumpOutPortQuantum(SeqPtr<char> typeId, const void* address);

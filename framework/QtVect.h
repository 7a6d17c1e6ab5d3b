// QtVect<T>: a quantum that carries an ordered list of quanta of class T and
// keeps a running total of their footprints. QtVectS<T>: its serialisable
// form, the way every list of messages is put on the wire.
//
// Wire form of QtVectS<T>: a 32-bit big-endian total size N, then the
// elements' own encodings one after another. There is no count: a reader
// takes elements until N bytes are used. Decoding creates every element as
// a new T, so a QtVectS cannot carry subclasses of T across a pipe.
#pragma once

#include <cstdint>

#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/Quantum.h"
#include "framework/RefPtrVect.h"

// "QtVect[" + element name + "]" and the like, built once per instance.
ncstring ComposeTypeId(SeqPtr<char> templateName, SeqPtr<char> argument);

// The check every object decoder makes before it opens a body one level
// deeper; false (with a message naming the class) when the input nests
// deeper than kMaxDecodeDepth.
bool CheckDecodeDepth(DecodeContext& ctx, SeqPtr<char> cls);
// The same limit for encoders, so that nothing is written that a decoder
// would refuse: "Nesting deeper than 64 levels in C::Encode()".
bool CheckEncodeDepth(EncodeContext& ctx, SeqPtr<char> cls);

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
    const uint64_t n = m_elements.size();
    ncwstring out = GetTypeName();
    out.append(u", ", 2);
    AppendDecimal(out, n);
    out.append(u" objects", 8);
    if (!n) return out;
    ncwstring prefix(u"\n");
    prefix += IndentText(indent);
    prefix.push_back(u'[');
    for (uint64_t i = 0; i < n; ++i) {
      out += prefix;
      AppendDecimal(out, i);
      out.append(u"] ", 2);
      out += m_elements.at(i)->Dump(indent.Nested(), brief);
    }
    return out;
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

  CodecResult Encode(EncodeContext& ctx) const override {
    if (!CheckEncodeDepth(ctx, "QtVectS")) return CodecResult::Failure();
    const uint64_t n = this->m_elements.size();
    QueueEncodeContext items;
    items.SetDepth(ctx.Depth() + 1);
    for (uint64_t i = 0; i < n; ++i) {
      if (!this->m_elements.at(i)->Encode(items).ok) {
        ctx.AddAll(items);
        AddCodecMsg(ctx, {u"Error encoding item ", i, u" of ", n, u" in QtVectS::Encode()"});
        return CodecResult::Failure();
      }
    }
    return FinishEncode(items, ctx);
  }

  // Appends the decoded elements to those already held.
  CodecResult Decode(DecodeContext& ctx) override {
    const unsigned char* body;
    uint64_t size;
    if (!BeginDecode(ctx, &body, &size)) return CodecResult::Failure();
    StaticDecodeContext items(body, size);
    items.NestIn(ctx);
    while (items.AnyLeft()) {
      if (!items.TakeObjects()) {
        ctx.AddAll(items);
        AddCodecMsg(ctx, {u"Error decoding item ", this->m_elements.size(), u" in QtVectS::Decode()"});
        return CodecResult::Failure();
      }
      RefPtr<T> e(new T);
      if (!e->Decode(items).ok) {
        ctx.AddAll(items);
        AddCodecMsg(ctx, {u"Error decoding item ", this->m_elements.size(), u" in QtVectS::Decode()"});
        return CodecResult::Failure();
      }
      this->Add(e);
    }
    if (size) ctx.CommitRead(size);
    return CodecResult::Success(size + 4);
  }

  // The shared steps of every instance (QtVect.cpp).
  static CodecResult FinishEncode(QueueEncodeContext& items, EncodeContext& ctx);
  static bool BeginDecode(DecodeContext& ctx, const unsigned char** body, uint64_t* size);
};

// Size word and move of the items; the messages are those of every instance.
CodecResult QtVectSFinishEncode(QueueEncodeContext& items, EncodeContext& ctx);
// Size word, depth check and the body in place; nothing but the size word
// is consumed.
bool QtVectSBeginDecode(DecodeContext& ctx, const unsigned char** body, uint64_t* size);

template <class T>
CodecResult QtVectS<T>::FinishEncode(QueueEncodeContext& items, EncodeContext& ctx) {
  return QtVectSFinishEncode(items, ctx);
}

template <class T>
bool QtVectS<T>::BeginDecode(DecodeContext& ctx, const unsigned char** body, uint64_t* size) {
  return QtVectSBeginDecode(ctx, body, size);
}

// The dump of an out-port quantum: its type name, ": 0x" and its address in
// upper-case hexadecimal without leading zeros.
ncwstring DumpOutPortQuantum(SeqPtr<char> typeId, const void* address);

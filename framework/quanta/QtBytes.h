// QtBytes: a run of bytes. A writable QtBytes owns its bytes (m_bytes) and
// is filled by its creator through GetWritable; a view shows a range of the
// bytes of a writable QtBytes (m_owner) without copying them and can never
// be written. Views never chain: a view cut from a view refers to the
// owner of that view.
//
// A QtBytesPieces shows a head, a body shared with another QtBytes and a
// tail as one run: it is not writable, and GetData joins the pieces into
// one copy the first time it is asked.
//
// Wire form: the shown bytes as one EncodeString (a 32-bit big-endian
// length, then the bytes), with no object size of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/WException.h"
#include "base/datavect.h"
#include "framework/Quantum.h"

class QtBytesPieces;

class QtBytes : public virtual QuantumS {
 public:
  class InaccessibleForWriting : public WException {
   public:
    InaccessibleForWriting() = default;
    InaccessibleForWriting(const InaccessibleForWriting&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return u"QtBytes: inaccessible for writing"; }
  };
  class DataOutsideOfSpecifiedObject : public WException {
   public:
    DataOutsideOfSpecifiedObject() = default;
    DataOutsideOfSpecifiedObject(const DataOutsideOfSpecifiedObject&) = default;
    SeqPtr<WCHAR> GetDescription() const override {
      return u"QtBytes: data is outside of the specified object";
    }
  };

  // Writable and empty.
  QtBytes() = default;
  // A read-only view of range, which must lie inside the bytes that source
  // shows (an empty range is accepted anywhere).
  QtBytes(const RefPtr<QtBytes>& source, SeqPtr<unsigned char> range);

  static SeqPtr<char> QtTypeId() { return "QtBytes"; }

  // The shown bytes: the owned ones while writable, else the view.
  SeqPtr<unsigned char> GetData() const {
    if (m_writable) return SeqPtr<unsigned char>(m_bytes.p_, m_bytes.s_);
    if (m_pieces) return JoinPieces();
    return m_view;
  }

  // The owned bytes are wiped when the quantum goes, whatever they hold
  // (file data is what users protect as much as any key): the vector
  // wipes what it shows before it frees its block, and every byte it ever
  // held beyond that was wiped when it was cut off or moved to a larger
  // block, so exactly the bytes that were written are wiped, not the
  // whole block. Whoever writes into the block past the count raises the
  // count over what it wrote.
  ~QtBytes() override = default;

  // The owned bytes for writing; a view throws InaccessibleForWriting.
  datavect<unsigned char>& GetWritable() {
    if (!m_writable) throw InaccessibleForWriting();
    return m_bytes;
  }

  bool IsWritable() const { return m_writable; }
  // Whether anyone besides the caller, who holds one reference, holds this
  // object: another reference, or a view of its bytes (a view keeps its
  // owner referenced). An object nobody else holds can be written in place
  // without anyone seeing it change.
  bool IsShared() const {
    const bool shared = RefCountValue() != 1;
    // Whatever a former holder did with the bytes before it let go is
    // seen by the caller from here on.
    std::atomic_thread_fence(std::memory_order_acquire);
    return shared;
  }
  // This object as a QtBytesPieces, or null: one virtual call where framing
  // would otherwise ask dynamic_cast of every QtBytes it sends.
  virtual const QtBytesPieces* AsPieces() const { return nullptr; }
  const RefPtr<QtBytes>& Owner() const { return m_owner; }

  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override;
  ncwstring Dump(DumpIndent indent, bool brief) const override;
  CodecResult Encode(EncodeContext& ctx) const override;
  // Turns the quantum into a writable one holding the decoded bytes.
  CodecResult Decode(DecodeContext& ctx) override;

  bool m_writable = true;
  datavect<unsigned char> m_bytes;
  RefPtr<QtBytes> m_owner;
  SeqPtr<unsigned char> m_view;

 protected:
  // Set by QtBytesPieces, whose JoinPieces shows the joined copy.
  bool m_pieces = false;
  virtual SeqPtr<unsigned char> JoinPieces() const { return m_view; }
};

// A head, a body and a tail shown as one run of bytes (see QtBytes). The
// head and tail are small and owned; the body is shared, not copied.
class QtBytesPieces : public QtBytes {
 public:
  QtBytesPieces(datavect<unsigned char>&& head, RefPtr<QtBytes> body, datavect<unsigned char>&& tail);

  SeqPtr<unsigned char> Head() const { return SeqPtr<unsigned char>(m_head.p_, m_head.s_); }
  const RefPtr<QtBytes>& Body() const { return m_body; }
  SeqPtr<unsigned char> Tail() const { return SeqPtr<unsigned char>(m_tail.p_, m_tail.s_); }
  uint64_t Size() const { return m_head.s_ + (m_body ? m_body->GetData().size() : 0) + m_tail.s_; }

  uint64_t Footprint() const override;
  const QtBytesPieces* AsPieces() const override { return this; }

 protected:
  SeqPtr<unsigned char> JoinPieces() const override;

 private:
  datavect<unsigned char> m_head;
  RefPtr<QtBytes> m_body;
  datavect<unsigned char> m_tail;
  mutable datavect<unsigned char> m_joined;
  mutable bool m_isJoined = false;
};

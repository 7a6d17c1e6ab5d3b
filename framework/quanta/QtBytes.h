// QtBytes: a run of bytes. A writable QtBytes owns its bytes (m_bytes) and
// is filled by its creator through GetWritable; a view shows a range of the
// bytes of a writable QtBytes (m_owner) without copying them and can never
// be written. Views never chain: a view cut from a view refers to the
// owner of that view.
//
// Wire form: the shown bytes as one EncodeString (a 32-bit big-endian
// length, then the bytes), with no object size of its own.
#pragma once

#include <cstdint>

#include "base/WException.h"
#include "base/datavect.h"
#include "framework/Quantum.h"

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
    return m_writable ? SeqPtr<unsigned char>(m_bytes.p_, m_bytes.s_) : m_view;
  }

  // The owned bytes for writing; a view throws InaccessibleForWriting.
  datavect<unsigned char>& GetWritable() {
    if (!m_writable) throw InaccessibleForWriting();
    return m_bytes;
  }

  bool IsWritable() const { return m_writable; }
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
};

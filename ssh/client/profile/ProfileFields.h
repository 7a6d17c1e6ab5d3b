// One list of fields per profile block drives its reading, writing and
// text form: each row names the field (the text after the block's frame
// prefix), the versions in which it stands in a file, its wire type and
// where it lives in the record. Rows with an upper version bound are
// legacy forms: read from old files, never written.
#pragma once

#include <cstdint>
#include <string>

#include "base/CallStack.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

namespace TskProfile::Fields {

enum class Kind : uint8_t {
  Bool,
  U8,
  U16,
  U32,
  Utf8,
  Utf16,    // 32-bit byte count, code units low byte first
  Bytes,
  Port,     // text; a 32-bit number before version 3.05
  Ipv4,     // legacy 32-bit address read into dotted text
  BoolU8,   // legacy bool read into a number: trueValue or 0
};

struct RowBase {
  const char16_t* name;   // after the frame prefix, e.g. u"at m_wsHost"
  const char16_t* from;   // first version that has it; null = every version
  const char16_t* below;  // first version without it; null = newest layout
  Kind kind;
  unsigned char trueValue;
};

template <class R>
struct Row : RowBase {
  void* (*at)(R&);  // null: read and dropped
};

// A frame whose text is a prefix, a name and, for list entries, the
// entry's index; built only when an error is described.
class ProfileFrame : public CallStack {
 public:
  static constexpr uint64_t kNoNr = ~uint64_t(0);
  ProfileFrame(SeqPtr<WCHAR> prefix, SeqPtr<WCHAR> name, const CallStack* outer, uint64_t nr = kNoNr,
               SeqPtr<WCHAR> middle = SeqPtr<WCHAR>())
      : CallStack(name, outer), m_prefix(prefix), m_middle(middle), m_nr(nr) {}
  basic_ncstring<WCHAR> Describe() const override;

 private:
  SeqPtr<WCHAR> m_prefix;
  SeqPtr<WCHAR> m_middle;  // between prefix and name
  uint64_t m_nr;
};

// Whether the row stands in a file of this version.
bool Present(const RowBase& row, SeqPtr<WCHAR> version);

// One field, read or written through the throwing primitives under its own
// frame. The pointer is the field's storage, of the row's type.
void DecodeOne(DecodeContext& ctx, const RowBase& row, void* p, SeqPtr<WCHAR> version, const CallStack& frame);
void EncodeOne(EncodeContext& ctx, const RowBase& row, const void* p, const CallStack& frame);
void DumpOne(std::string& out, const RowBase& row, const void* p);
// Printable ASCII as it is, every other code unit as \uXXXX.
void DumpText(std::string& out, SeqPtr<WCHAR> s);

template <class R>
constexpr Row<R> F(const char16_t* name, const char16_t* from, const char16_t* below, Kind kind, void* (*at)(R&),
                   unsigned char trueValue = 0) {
  return Row<R>{{name, from, below, kind, trueValue}, at};
}

struct Prefix {
  const char16_t* decode;  // "TskProfile::Login::Decode: "
  const char16_t* encode;
};

template <class R, size_t N>
void DecodeRows(DecodeContext& ctx, R& r, const Row<R> (&rows)[N], size_t first, size_t last, SeqPtr<WCHAR> version,
                const Prefix& prefix, const CallStack* cs, uint64_t nr = ProfileFrame::kNoNr) {
  for (size_t i = first; i < last && i < N; ++i) {
    if (!Present(rows[i], version)) continue;
    ProfileFrame f(prefix.decode, rows[i].name, cs, nr);
    DecodeOne(ctx, rows[i], rows[i].at ? rows[i].at(r) : nullptr, version, f);
  }
}

template <class R, size_t N>
void EncodeRows(EncodeContext& ctx, R& r, const Row<R> (&rows)[N], size_t first, size_t last, const Prefix& prefix,
                const CallStack* cs, uint64_t nr = ProfileFrame::kNoNr) {
  for (size_t i = first; i < last && i < N; ++i) {
    if (rows[i].below || !rows[i].at) continue;
    ProfileFrame f(prefix.encode, rows[i].name, cs, nr);
    EncodeOne(ctx, rows[i], rows[i].at(r), f);
  }
}

template <class R, size_t N>
void DumpRows(std::string& out, const R& r, const Row<R> (&rows)[N]) {
  for (const Row<R>& row : rows)
    if (!row.below && row.at) DumpOne(out, row, row.at(const_cast<R&>(r)));
}

constexpr size_t kAll = ~size_t(0);

}  // namespace TskProfile::Fields

// A row's accessor: the address of a member (or nested member) of R.
#define KRO_FIELD(R, member) (+[](R& r) -> void* { return &(r.member); })

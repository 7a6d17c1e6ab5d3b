/*
 * Reads, writes and dumps single profile fields as described by table rows. The row templates in
 * the header walk a table and pass each row with a pointer to its storage to DecodeOne, EncodeOne
 * or DumpOne, which switch on the row's kind. Only decoding looks at the file version: Present
 * filters the rows, and the Port kind changes its wire form. Writing always uses the newest
 * layout.
 */
#include "ssh/client/profile/ProfileFields.h"

#include <cstdio>

#include "base/datavect.h"
#include "framework/CodecPrimitives.h"
#include "ssh/client/profile/TskProfile.h"

namespace TskProfile {

// Versions are ordered as text, by code unit and not by number: "3.05" comes before "3.1" because
// '0' is below '1'. When one is the start of the other, the shorter comes first.
int CompareVersion(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  const uint64_t n = a.size() < b.size() ? a.size() : b.size();
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

namespace Fields {

// With prefix "TskProfile::Login::Decode: ", name "at m_wsHost" and index 2, the result ends in
// "at m_wsHost / nr: 2". The index is left out when it is kNoNr.
basic_ncstring<WCHAR> ProfileFrame::Describe() const {
  basic_ncstring<WCHAR> r(m_prefix);
  r.append(m_middle);
  r.append(m_location);
  if (m_nr != kNoNr) {
    r.append(u" / nr: ");
    r.append(basic_ncstring<WCHAR>::FromNumber(m_nr));
  }
  return r;
}

// The range includes from and excludes below, so a field whose layout changed can have two rows
// that meet at the same version without both being read.
bool Present(const RowBase& row, SeqPtr<WCHAR> version) {
  if (row.from && !VersionAtLeast(version, row.from)) return false;
  if (row.below && VersionAtLeast(version, row.below)) return false;
  return true;
}

namespace {

WStr NumberText(uint32_t v) { return WStr::FromNumber(v); }

// Takes the highest byte first: 0x01020304 gives 1, 2, 3 and 4 joined by dots.
WStr DottedText(uint32_t v) {
  WStr r;
  for (int shift = 24; shift >= 0; shift -= 8) {
    r.append(WStr::FromNumber((v >> shift) & 0xFF));
    if (shift) r.append(u".");
  }
  return r;
}

}  // namespace

// A null p still decodes the field, because its bytes must be consumed for the next row to start
// at the right place. Otherwise p must point to storage of exactly the type the kind implies; the
// casts cannot check this.
void DecodeOne(DecodeContext& ctx, const RowBase& row, void* p, SeqPtr<WCHAR> version, const CallStack& frame) {
  // Fields that are read and dropped land here.
  union {
    bool b;
    unsigned char u8;
    uint16_t u16;
    uint32_t u32;
  } scratch{};
  WStr scratchText;
  Bytes scratchBytes;
  const bool drop = p == nullptr;
  switch (row.kind) {
    case Kind::Bool:
      DecodeBooleanT(ctx, drop ? scratch.b : *static_cast<bool*>(p), &frame);
      break;
    case Kind::U8:
      DecodeByteT(ctx, drop ? scratch.u8 : *static_cast<unsigned char*>(p), &frame);
      break;
    case Kind::U16:
      DecodeWord16T(ctx, drop ? scratch.u16 : *static_cast<uint16_t*>(p), &frame);
      break;
    case Kind::U32:
      DecodeWord32T(ctx, drop ? scratch.u32 : *static_cast<uint32_t*>(p), &frame);
      break;
    case Kind::Utf8:
      DecodeWStrAsUtf8T(ctx, drop ? scratchText : *static_cast<WStr*>(p), &frame);
      break;
    case Kind::Utf16:
      DecodeWStrAsUcs2T(ctx, drop ? scratchText : *static_cast<WStr*>(p), &frame);
      break;
    case Kind::Bytes:
      DecodeStringT(ctx, drop ? scratchBytes : *static_cast<Bytes*>(p), &frame);
      break;
    case Kind::Port: {
      WStr& out = drop ? scratchText : *static_cast<WStr*>(p);
      CallStack f(u"DecodePort(): at port", &frame);
      // Older files hold the port as a number. It is turned into text here, so the record has one
      // form whatever the file's version.
      if (VersionAtLeast(version, u"3.05")) {
        DecodeWStrAsUtf8T(ctx, out, &f);
      } else {
        uint32_t n = 0;
        DecodeWord32T(ctx, n, &f);
        out = NumberText(n);
      }
      break;
    }
    case Kind::Ipv4: {
      uint32_t n = 0;
      DecodeWord32T(ctx, n, &frame);
      (drop ? scratchText : *static_cast<WStr*>(p)) = DottedText(n);
      break;
    }
    case Kind::BoolU8: {
      // Decoded into a local because the storage is a number, not a bool: true stores the row's
      // trueValue, false stores 0.
      bool b = false;
      DecodeBooleanT(ctx, b, &frame);
      if (!drop) *static_cast<unsigned char*>(p) = b ? row.trueValue : 0;
      break;
    }
  }
}

void EncodeOne(EncodeContext& ctx, const RowBase& row, const void* p, const CallStack& frame) {
  switch (row.kind) {
    case Kind::Bool:
      EncodeBooleanT(ctx, *static_cast<const bool*>(p), &frame);
      break;
    case Kind::U8:
      EncodeByteT(ctx, *static_cast<const unsigned char*>(p), &frame);
      break;
    case Kind::U16:
      EncodeWord16T(ctx, *static_cast<const uint16_t*>(p), &frame);
      break;
    case Kind::U32:
      EncodeWord32T(ctx, *static_cast<const uint32_t*>(p), &frame);
      break;
    case Kind::Utf8:
    // Port is written as text only, matching what DecodeOne expects from version 3.05 on.
    case Kind::Port:
      EncodeWStrAsUtf8T(ctx, static_cast<const WStr*>(p)->AsSeq(), &frame);
      break;
    case Kind::Utf16:
      EncodeWStrAsUcs2T(ctx, static_cast<const WStr*>(p)->AsSeq(), &frame);
      break;
    case Kind::Bytes: {
      const Bytes& b = *static_cast<const Bytes*>(p);
      EncodeStringT(ctx, b.empty() ? SeqPtr<unsigned char>() : SeqPtr<unsigned char>(b.data(), b.size()), &frame);
      break;
    }
    case Kind::Ipv4:
    case Kind::BoolU8:
      break;  // legacy forms are never written
  }
}

void DumpText(std::string& out, SeqPtr<WCHAR> s) {
  for (uint64_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
      out += b;
    }
  }
}

// p must not be null, unlike in DecodeOne; DumpRows skips rows without an accessor and legacy
// rows.
void DumpOne(std::string& out, const RowBase& row, const void* p) {
  DumpText(out, SeqPtr<WCHAR>(row.name));
  out += " = ";
  switch (row.kind) {
    case Kind::Bool: out += *static_cast<const bool*>(p) ? "true" : "false"; break;
    case Kind::U8: out += std::to_string(*static_cast<const unsigned char*>(p)); break;
    case Kind::U16: out += std::to_string(*static_cast<const uint16_t*>(p)); break;
    case Kind::U32: out += std::to_string(*static_cast<const uint32_t*>(p)); break;
    case Kind::Utf8:
    case Kind::Utf16:
    case Kind::Port:
      out += '"';
      DumpText(out, static_cast<const WStr*>(p)->AsSeq());
      out += '"';
      break;
    case Kind::Bytes: {
      const Bytes& b = *static_cast<const Bytes*>(p);
      // Two hex digits per byte with no separator, so the bytes 0x0A 0xFF come out as 0aff.
      for (uint64_t i = 0; i < b.size(); ++i) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x", b[i]);
        out += h;
      }
      break;
    }
    case Kind::Ipv4:
    case Kind::BoolU8: break;
  }
  out += '\n';
}

}  // namespace Fields
}  // namespace TskProfile

// EnumText: the names of one enumeration and the three texts made from them.
//
//   Lookup(v)  the stored text as a static view ("ProxyType.Socks5"), empty
//              for a value without a name
//   Name(v)    the bare name as a static view ("Socks5"), empty likewise
//   Text(v)    always a text: the stored one, or the enumeration's name, a
//              full stop and the decimal value ("ProxyType.9"); an unnamed
//              enumeration (empty name) gives the stored text or the bare
//              decimal value ("9")
//   ShortText(v) always a text: the bare name, or the decimal value alone
//
// A table is constant data checked while compiling: values strictly
// ascending, and every text of a named enumeration starts with the name and
// a full stop. A dense table (consecutive values) is indexed, a sparse one
// searched by halves.
//
// Two ways to declare one. From the enumerators of an enum, so that no value
// is written twice (the texts are the enumerators' names):
//
//   enum class KroReqPathType : uint32_t { Any = 0, File = 1, Directory = 2 };
//   KRO_ENUM_TEXT(KroReqPathType, Any, File, Directory)
//
// which defines `const EnumText& EnumTextOf(KroReqPathType)` (found by
// argument-dependent lookup, so the message declarations can show the field
// with wire::Enum<KroReqPathType>). Or from a table, where the texts are not
// identifiers or there is no enum:
//
//   constexpr EnumName kIoStageNames[] = {{1, u"Started"}, {2, u"Done"}};
//   constexpr EnumText kIoStage(u"", kIoStageNames);
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/MacroList.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

struct EnumName {
  uint32_t value;
  const WCHAR* text;  // the stored text: "Enum.Name", or the bare name
};

namespace enum_text_detail {
// Called only while a table is checked at compile time; reaching it there
// makes the table's definition ill-formed, which is the diagnostic.
void TableValuesMustAscend();
void TextMustStartWithEnumName();
}  // namespace enum_text_detail

class EnumText {
 public:
  template <size_t N>
  consteval EnumText(const WCHAR* enumName, const EnumName (&names)[N])
      : m_enum(enumName), m_enumLen(0), m_names(names), m_count(static_cast<uint32_t>(N)), m_dense(true) {
    while (enumName[m_enumLen]) ++m_enumLen;
    for (size_t i = 0; i < N; ++i) {
      if (i > 0 && names[i].value <= names[i - 1].value) enum_text_detail::TableValuesMustAscend();
      if (i > 0 && names[i].value != names[i - 1].value + 1) m_dense = false;
      if (m_enumLen) {
        for (uint32_t k = 0; k < m_enumLen; ++k)
          if (names[i].text[k] != enumName[k]) enum_text_detail::TextMustStartWithEnumName();
        if (names[i].text[m_enumLen] != u'.') enum_text_detail::TextMustStartWithEnumName();
      }
    }
  }

  SeqPtr<WCHAR> Lookup(uint32_t v) const;
  SeqPtr<WCHAR> Name(uint32_t v) const;
  ncwstring Text(uint32_t v) const;
  ncwstring ShortText(uint32_t v) const;
  // The enumeration's own name ("ProxyType"); empty for an unnamed one.
  SeqPtr<WCHAR> Enumeration() const { return SeqPtr<WCHAR>(m_enum, m_enumLen); }
  uint32_t Count() const { return m_count; }

 private:
  const EnumName* Find(uint32_t v) const;

  const WCHAR* m_enum;
  uint32_t m_enumLen;
  const EnumName* m_names;
  uint32_t m_count;
  bool m_dense;
};

// Texts through argument-dependent lookup of EnumTextOf(E); for enums
// declared with KRO_ENUM_TEXT.
template <class E>
ncwstring EnumToText(E v) {
  return EnumTextOf(E{}).Text(static_cast<uint32_t>(v));
}
template <class E>
SeqPtr<WCHAR> EnumToName(E v) {
  return EnumTextOf(E{}).Name(static_cast<uint32_t>(v));
}

#define KRO_ENUM_TEXT_U_(s) u##s
#define KRO_ENUM_TEXT_U(x) KRO_ENUM_TEXT_U_(#x)
#define KRO_ENUM_TEXT_ENTRY_(E, n) \
  EnumName { static_cast<uint32_t>(E::n), KRO_ENUM_TEXT_U(E) u"." KRO_ENUM_TEXT_U(n) }

// Defines `inline const EnumText& EnumTextOf(E)` from the enumerators of E,
// listed in ascending order of their values. Write it in E's namespace.
#define KRO_ENUM_TEXT(E, ...)                                                    \
  inline const EnumText& EnumTextOf(E) {                                         \
    static constexpr EnumName kNames[] = {                                       \
        KRO_PP_FOR_EACH_SEP(KRO_ENUM_TEXT_ENTRY_, E, __VA_ARGS__)};              \
    static constexpr EnumText kText(KRO_ENUM_TEXT_U(E), kNames);                 \
    return kText;                                                                \
  }

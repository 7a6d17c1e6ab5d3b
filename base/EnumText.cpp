/*
 * Turns an enumeration value into text: Find picks the table row, Lookup returns its stored text,
 * and the other methods shorten that or fall back to the number.
 */
#include "base/EnumText.h"

const EnumName* EnumText::Find(uint32_t v) const {
  // Keeps the dense index below within the table. The count is tested first, since m_count - 1
  // would wrap for an empty one.
  if (!m_count || v < m_names[0].value || v > m_names[m_count - 1].value) return nullptr;
  if (m_dense) return &m_names[v - m_names[0].value];
  uint32_t lo = 0, hi = m_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (m_names[mid].value < v)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < m_count && m_names[lo].value == v ? &m_names[lo] : nullptr;
}

SeqPtr<WCHAR> EnumText::Lookup(uint32_t v) const {
  const EnumName* e = Find(v);
  return e ? SeqPtr<WCHAR>(e->text) : SeqPtr<WCHAR>();
}

SeqPtr<WCHAR> EnumText::Name(uint32_t v) const {
  SeqPtr<WCHAR> t = Lookup(v);
  // Skips the enumeration name and the full stop: for "ProxyType.Socks5" that is 9 + 1 characters,
  // leaving "Socks5".
  if (m_enumLen && !t.empty()) t.Skip(m_enumLen + 1);
  return t;
}

ncwstring EnumText::Text(uint32_t v) const {
  const SeqPtr<WCHAR> t = Lookup(v);
  if (!t.empty()) return ncwstring(t);
  ncwstring out;
  if (m_enumLen) {
    out.append(m_enum, m_enumLen);
    out.push_back(u'.');
  }
  out += ncwstring::FromNumber(v);
  return out;
}

ncwstring EnumText::ShortText(uint32_t v) const {
  const SeqPtr<WCHAR> name = Name(v);
  return name.empty() ? ncwstring::FromNumber(v) : ncwstring(name);
}

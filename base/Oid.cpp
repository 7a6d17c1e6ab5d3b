/*
 * Parses dotted decimal text into arcs and orders identifiers arc by arc as numbers, so 1.2.9
 * sorts before 1.2.10.
 */
#include "base/Oid.h"

#include "base/StrInvalidDataFormat.h"

void Oid::FromStr(SeqPtr<WCHAR> text) {
  m_arcs.clear();
  while (!text.empty()) {
    if (text[0] < '0' || text[0] > '9')
      throw StrInvalidDataFormat(u"Oid::FromStr() - invalid character, expecting a decimal digit");
    uint64_t v = text.ReadNrWord64(10, ~uint64_t(0));
    // All ones is refused, so the largest arc accepted from text is 18446744073709551614. A throw
    // leaves the arcs read so far in m_arcs.
    if (v == ~uint64_t(0)) throw StrInvalidDataFormat(u"Oid::FromStr() - value too large");
    m_arcs.push_back(v);
    if (text.empty()) break;
    if (text[0] != '.') throw StrInvalidDataFormat(u"Oid::FromStr() - invalid character, expecting '.'");
    text.Skip(1);
  }
}

int Oid::Compare(const Oid& other) const {
  uint64_t n = m_arcs.s_ < other.m_arcs.s_ ? m_arcs.s_ : other.m_arcs.s_;
  for (uint64_t i = 0; i < n; ++i)
    if (m_arcs.p_[i] != other.m_arcs.p_[i]) return m_arcs.p_[i] > other.m_arcs.p_[i] ? 1 : -1;
  if (m_arcs.s_ == other.m_arcs.s_) return 0;
  return m_arcs.s_ < other.m_arcs.s_ ? -1 : 1;
}

/*
 * Renders frames as wide text; index 3 of a numbered frame appends " / nr: 3".
 */
#include "base/CallStack.h"

basic_ncstring<WCHAR> CallStack::Describe() const { return basic_ncstring<WCHAR>(m_location); }

basic_ncstring<WCHAR> CallStackWithNr::Describe() const {
  basic_ncstring<WCHAR> r(m_location);
  r.append(u" / nr: ");
  r.append(basic_ncstring<WCHAR>::FromNumber(m_nr));
  return r;
}

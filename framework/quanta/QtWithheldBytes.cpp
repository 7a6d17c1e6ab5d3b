/*
 * Dumps under the QtBytes name, giving the byte count but no content.
 */
#include "framework/quanta/QtWithheldBytes.h"

ncwstring QtWithheldBytes::Dump(DumpIndent, bool) const {
  ncwstring out(u"QtBytes, ");
  AppendDecimal(out, GetData().size());
  out.append(u" bytes (contents withheld: they may hold a secret)");
  return out;
}

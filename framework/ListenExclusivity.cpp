/*
 * Turns a raw listen-exclusivity number into display text; a value without a name still gets one,
 * so 3 becomes "ListenExclusivity.3".
 */
#include "framework/ListenExclusivity.h"

ncwstring ListenExclusivityToText(uint32_t value) {
  switch (value) {
    case 0:
      return ncwstring(u"ListenExclusivity.AllowOverride");
    case 1:
      return ncwstring(u"ListenExclusivity.ExclusiveIfAvailable");
    case 2:
      return ncwstring(u"ListenExclusivity.ExclusiveOrThrow");
    default: {
      ncwstring out(u"ListenExclusivity.");
      out += ncwstring::FromNumber(value);
      return out;
    }
  }
}

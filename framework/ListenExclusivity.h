// ListenExclusivity: how a listening socket shares its address with other
// sockets. The listener also honours 3 (address reuse), which has no name.
#pragma once

#include <cstdint>

#include "base/EnumText.h"
#include "base/basic_ncstring.h"

enum class ListenExclusivity : uint32_t {
  AllowOverride = 0,         // no exclusive-use option
  ExclusiveIfAvailable = 1,  // exclusive use where the system grants it
  ExclusiveOrThrow = 2,      // exclusive use, a refusal is an error
};
KRO_ENUM_TEXT(ListenExclusivity, AllowOverride, ExclusiveIfAvailable, ExclusiveOrThrow)

// "ListenExclusivity.AllowOverride" ...; "ListenExclusivity." and the
// decimal value for any other value.
inline ncwstring ListenExclusivityToText(uint32_t value) { return EnumTextOf(ListenExclusivity{}).Text(value); }

// The wire form of a ListenExclusivity field: a Word32 shown with its text
// (the same as wire::Enum<ListenExclusivity>).
struct ListenExclusivityWire {
  using Type = ListenExclusivity;
  static ncwstring Text(ListenExclusivity v) { return ListenExclusivityToText(static_cast<uint32_t>(v)); }
};

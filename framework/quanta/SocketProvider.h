// SocketProvider: which Windows Sockets provider a connector or listener
// creates its socket with: Any (the system's default TCP provider) or
// Trusted (the provider that the socket functions choose themselves).
#pragma once

#include <cstdint>

#include "base/EnumText.h"
#include "base/basic_ncstring.h"

enum class SocketProvider : uint32_t {
  Any = 0,
  Trusted = 1,
};
KRO_ENUM_TEXT(SocketProvider, Any, Trusted)

// "SocketProvider.Any", "SocketProvider.Trusted", or "SocketProvider." and
// the decimal value for any other value.
inline ncwstring SocketProviderToText(uint32_t value) { return EnumTextOf(SocketProvider{}).Text(value); }

// The wire form of a SocketProvider field: a Word32 shown with its text.
struct SocketProviderWire {
  using Type = SocketProvider;
  static ncwstring Text(SocketProvider v) { return SocketProviderToText(static_cast<uint32_t>(v)); }
};

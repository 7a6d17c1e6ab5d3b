// QtWithheldBytes: a run of bytes that may hold a secret (a frame of
// settings, a login request, a proxy handshake with credentials): a QtBytes
// in every way, on the wire too, except that a dump shows the count of its
// bytes only, so that no trace holds the secret. Whoever makes such bytes makes them withheld; a view
// cut from them is a plain QtBytes and is dumped as one.
#pragma once

#include "framework/quanta/QtBytes.h"

class QtWithheldBytes : public QtBytes {
 public:
  // Writable and empty.
  QtWithheldBytes() = default;

  ncwstring Dump(DumpIndent indent, bool brief) const override;
};

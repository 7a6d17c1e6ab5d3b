// StrellLink, StrellLinks: the links the controller makes when a component
// is added, in the order they were added to the list.
#pragma once

#include "base/NcTypeName.h"
#include "base/WException.h"
#include "base/datavect.h"

class OutPort;
class InPort;

struct StrellLink {
  OutPort* out;
  InPort* in;
};
KRO_NC_TYPE_NAME(StrellLink, "struct StrellLink");

class StrellLinks : public datavect<StrellLink> {
 public:
  class LinkExists : public WException {
   public:
    LinkExists() = default;
    LinkExists(const LinkExists&) = default;
    SeqPtr<WCHAR> GetDescription() const override {
      return u"StrellLinks: a binding between the specified ports already exists";
    }
  };

  // Appends {out, in}; the same pair twice throws LinkExists.
  void Add(OutPort* out, InPort* in);
};

// CallStack: the frames that codec functions declare on their own stack:
// a location text and the enclosing frame (null at the
// outermost). EncodeErr and DecodeErr keep the frames' texts.
#pragma once

#include "base/basic_ncstring.h"

class CallStack {
 public:
  SeqPtr<WCHAR> m_location;     // for example "ServiceLog::Encode at magic"
  const CallStack* m_outer;     // enclosing frame; null at the outermost

  CallStack(SeqPtr<WCHAR> location, const CallStack* outer) : m_location(location), m_outer(outer) {}
  virtual ~CallStack() = default;

  // A new wide string describing this frame: the location.
  virtual basic_ncstring<WCHAR> Describe() const;
};

// A frame for one element of a list: the location, " / nr: " and the index.
class CallStackWithNr : public CallStack {
 public:
  uint64_t m_nr;

  CallStackWithNr(SeqPtr<WCHAR> location, const CallStack* outer, uint64_t nr)
      : CallStack(location, outer), m_nr(nr) {}

  basic_ncstring<WCHAR> Describe() const override;
};

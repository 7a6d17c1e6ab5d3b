// OpCx: the message collector of every operation context: an
// allocation-failure marker and a list of wide messages.
#pragma once

#include "base/basic_ncstring.h"
#include "base/ncvector.h"

class OpCx : public NoCrtAllocFail {
 public:
  ncvector<basic_ncstring<WCHAR>> m_msgs;

  OpCx() = default;
  OpCx(const OpCx&) = default;
  OpCx& operator=(const OpCx&) = default;
  OpCx(OpCx&&) = default;
  OpCx& operator=(OpCx&&) = default;
  virtual ~OpCx() = default;

  // Copies the view into a new message (nothing when failed); afterwards af_
  // takes the message vector's marker.
  void Add(SeqPtr<WCHAR> msg);

  // Adds copies of every message of x in order, stopping once af_ is set.
  void AddAll(const OpCx& x);

  // All messages, each preceded by the prefix, separated by the separator.
  // Empty when the collector is failed or the text cannot be built (then
  // the collector takes over the text's marker).
  basic_ncstring<WCHAR> Join(SeqPtr<WCHAR> prefix, SeqPtr<WCHAR> separator);

  uint64_t MessageCount() const { return m_msgs.ptrs_.s_; }
  const ncvector<basic_ncstring<WCHAR>>& Messages() const { return m_msgs; }
};

#include "base/OpCx.h"

#include "base/OpCxMove.h"

void OpCx::Add(SeqPtr<WCHAR> msg) {
  if (af_) return;
  basic_ncstring<WCHAR> s(msg);
  if (s.af_) {
    af_ = s.af_;
    return;
  }
  if (m_msgs.af_) {
    af_ = m_msgs.af_;
    return;
  }
  m_msgs.push_back(static_cast<basic_ncstring<WCHAR>&&>(s));
  af_ = m_msgs.af_;
}

void OpCx::AddAll(const OpCx& x) {
  if (x.m_msgs.af_) return;
  for (uint64_t i = 0; i < x.m_msgs.ptrs_.s_ && !af_; ++i) {
    const basic_ncstring<WCHAR>* m = x.m_msgs.ptrs_.p_[i];
    Add(m ? m->AsSeq() : SeqPtr<WCHAR>());
  }
}

void MoveAllMessages(OpCx& to, OpCx& x) {
  datavect<basic_ncstring<WCHAR>*>& from = x.m_msgs.ptrs_;
  bool plain = !to.af_ && !to.m_msgs.af_ && !x.m_msgs.af_;
  for (uint64_t i = 0; plain && i < from.s_; ++i) plain = from.p_[i] != nullptr;
  // Empty slots and failed collectors take the copying path, which knows
  // what to make of them.
  if (!plain) {
    to.AddAll(x);
    return;
  }
  if (!from.s_) return;
  if (to.m_msgs.ptrs_.s_ == 0) {
    to.m_msgs.ptrs_ = static_cast<datavect<basic_ncstring<WCHAR>*>&&>(from);
  } else if (to.m_msgs.ptrs_.append(from.p_, from.s_)) {
    // No room for the slots: failed as a copy would have failed; x keeps
    // (and frees) its messages.
    to.af_ = to.m_msgs.af_ = to.m_msgs.ptrs_.af_;
    return;
  }
  // The pointers belong to this collector now.
  from.s_ = 0;
}

basic_ncstring<WCHAR> OpCx::Join(SeqPtr<WCHAR> prefix, SeqPtr<WCHAR> separator) {
  basic_ncstring<WCHAR> r;
  if (af_ || m_msgs.af_) return r;
  for (uint64_t i = 0; i < m_msgs.ptrs_.s_; ++i) {
    if (i) r.append(separator);
    r.append(prefix);
    const basic_ncstring<WCHAR>* m = m_msgs.ptrs_.p_[i];
    if (m) r.append(*m);
  }
  if (r.af_) {
    af_ = r.af_;
    r.reset();
  }
  return r;
}

#include "base/OpCx.h"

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

/*
 * Points the appending base class at the vector inside a newly created QtBytes.
 */
#include "framework/QtBytesEncodeContext.h"

QtBytesEncodeContext::QtBytesEncodeContext(uint64_t capacity) { Start(capacity); }

QtBytesEncodeContext::~QtBytesEncodeContext() {
  CutBack();
  // The base destructor cuts back too, but runs after m_bytes has let go of the quantum; null
  // keeps it off that vector.
  m_dv = nullptr;
}

void QtBytesEncodeContext::Start(uint64_t capacity) {
  m_bytes = RefPtr<QtBytes>(new QtBytes);
  datavect<unsigned char>& v = m_bytes->GetWritable();
  if (capacity && v.reserve(capacity) && !af_) af_ = v.af_;
  // No cut here: the assignment above may already have freed the previous vector.
  Attach(&v, false);
}

void QtBytesEncodeContext::Reset(uint64_t capacity) {
  CutBack();
  Start(capacity);
}

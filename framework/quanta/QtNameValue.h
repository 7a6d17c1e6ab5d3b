// QtNameValue: one named setting, a name and a value, both texts.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtNameValue : public QuantumS {
  KRO_QUANTUM(QtNameValue, 72,
              (m_name, Member<QtStr>),
              (m_value, Member<QtStr>))

 public:
  QtNameValue() = default;
};

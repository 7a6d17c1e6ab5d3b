// QtSshObfuscation: whether the connection is obfuscated, and the keyword,
// held protected (QtCrypt): no dump or trace shows it.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtCrypt.h"
#include "ssh/messages/SshWire.h"

class QtSshObfuscation : public QuantumS {
  KRO_QUANTUM(QtSshObfuscation, 0,
              (m_enable, Bool),
              (m_keyword, ConstMember<QtCrypt>))
  QtSshObfuscation() = default;
  // Obfuscation on, with that keyword.
  explicit QtSshObfuscation(const RefPtrConst<QtCrypt>& keyword) : m_enable(true), m_keyword(keyword) {}
};

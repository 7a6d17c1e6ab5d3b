// StrellErrorHelper: readable names of error classes and their codes.
//
// Each module that defines an error class registers a Node (a static
// object); text producers (QtErrorToText, the error items of service log
// records) ask the first node that knows a class. The framework's own node,
// StrellErrHelper, names class 1 ("Strell") and its codes.
//
// The chain is built while the process starts and only read afterwards, from
// any thread, without a lock.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "framework/QuantumRegistry.h"

class StrellErrorHelper : private Singleton<StrellErrorHelper> {
 public:
  class Node {
   public:
    // Appends the node at the end of the process's chain.
    Node();
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Empty when the node does not know the class.
    virtual SeqPtr<WCHAR> GetClassName(uint32_t errCls) const = 0;
    // Empty when the code has no name.
    virtual SeqPtr<WCHAR> GetCodeName(uint64_t code) const = 0;

    Node* next = nullptr;
  };

  StrellErrorHelper() = default;

  // The process's chain (created on first use).
  static StrellErrorHelper& Get();

  // The first node, in registration order, that names the class; null when
  // none does.
  static const Node* Find(uint32_t errCls);

  void Append(Node* node);

 private:
  Node* m_head = nullptr;
};

// The framework's own error class 1 and its codes.
class StrellErrHelper : public StrellErrorHelper::Node {
 public:

  SeqPtr<WCHAR> GetClassName(uint32_t errCls) const override;
  SeqPtr<WCHAR> GetCodeName(uint64_t code) const override;

  // The node registered for the framework.
  static const StrellErrHelper& Instance();
};

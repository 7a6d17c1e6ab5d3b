/*
 * Nodes link themselves into one chain as they are constructed, and a lookup walks it from the
 * head until a node returns a non-empty class name.
 */
#include "framework/StrellErrorHelper.h"

StrellErrorHelper::Node::Node() { StrellErrorHelper::Get().Append(this); }

StrellErrorHelper& StrellErrorHelper::Get() {
  static StrellErrorHelper helper;
  return helper;
}

void StrellErrorHelper::Append(Node* node) {
  // Walking to the last link keeps registration order, so the earlier of two nodes naming the same
  // class wins.
  Node** p = &m_head;
  while (*p) p = &(*p)->next;
  node->next = nullptr;
  *p = node;
}

const StrellErrorHelper::Node* StrellErrorHelper::Find(uint32_t errCls) {
  StrellErrHelper::Instance();  // the framework's node is always part of the chain
  for (const Node* n = Get().m_head; n; n = n->next)
    if (!n->GetClassName(errCls).empty()) return n;
  return nullptr;
}

SeqPtr<WCHAR> StrellErrHelper::GetClassName(uint32_t errCls) const {
  return errCls == 1 ? SeqPtr<WCHAR>(u"Strell") : SeqPtr<WCHAR>();
}

SeqPtr<WCHAR> StrellErrHelper::GetCodeName(uint64_t code) const {
  // Larger codes are refused before the cast, which would otherwise turn 0x100000001 into code 1.
  return code > 0xFFFFFFFFull ? SeqPtr<WCHAR>() : StrellErrName(static_cast<uint32_t>(code));
}

const StrellErrHelper& StrellErrHelper::Instance() {
  static const StrellErrHelper node;
  return node;
}

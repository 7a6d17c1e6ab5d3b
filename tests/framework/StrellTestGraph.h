// Small components for the controller tests: a component whose Run is a
// function given by the test, with one in-port and one out-port for
// numbered quanta (QtExitCode) and one in-port for its children's errors.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtStr.h"

namespace strelltest {

inline RefPtr<Quantum> Num(uint32_t n) { return RefPtr<Quantum>(new QtExitCode(n)); }

inline uint32_t NumOf(const RefPtr<Quantum>& q) {
  QtExitCode* c = q.DynCast<QtExitCode>();
  return c ? c->m_exitCode : 0xFFFFFFFFu;
}

inline std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

class FnComponent : public StrellComponent {
 public:
  using Body = std::function<void(FnComponent&)>;

  explicit FnComponent(Body body, ComponentCategory kind = ComponentCategory::Filter,
                       OrphanMode orphan = OrphanMode::Default, int32_t inFlags = 0)
      : in(this, inFlags), out(this), errIn(this), m_body(std::move(body)), m_kind(kind) {
    m_orphanMode = orphan;
  }

  ComponentCategory GetKind() const override { return m_kind; }
  void SetUpChildren() override {
    if (m_setUp) m_setUp(*this);
  }
  void Run() override {
    if (m_body) m_body(*this);
  }

  StrellCtlST& Ctl() { return *GetController(); }
  std::string Name() const { return Narrow(GetName().AsSeq()); }

  // Waits on the numbered in-port and takes one quantum.
  RefPtr<Quantum> Take() {
    InPort* p = &in;
    return Ctl().WaitQuantum(&p, 1);
  }
  bool Put(uint32_t n) { return PutQuantum(out, Num(n)); }

  AutoInPort<QtExitCode> in;
  AutoOutPort<QtExitCode> out;
  AutoInPort<QtError> errIn;
  Body m_setUp;

 private:
  Body m_body;
  ComponentCategory m_kind;
};

// Adds a component owned by the controller and returns it.
inline FnComponent* AddRoot(StrellCtlST& ctl, const char16_t* name, FnComponent::Body body) {
  FnComponent* c = new FnComponent(std::move(body));
  ctl.AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(name));
  return c;
}

// Adds a child of the executing component whose error out-port feeds the
// parent's error in-port, with the given extra links.
inline FnComponent* AddChild(FnComponent& parent, const char16_t* name, FnComponent* child,
                             StrellLinks links = StrellLinks()) {
  links.Add(&child->GetErrorOutPort(), &parent.errIn);
  parent.Ctl().AddComponent(OwnPtr<StrellComponent>(child), SeqPtr<WCHAR>(name), links,
                            ComponentRole::Dependent);
  return child;
}

}  // namespace strelltest

// A root component that runs one component under test: every in-port of the
// component is fed from a port of the rig (so that the component's waits
// have a feeder), every out-port (its error port included) ends at a port of
// the rig, and a script running on the rig's fiber feeds quanta and reads
// what comes out, in order, with the out-port it came from.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/QtOutPort.h"
#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"

namespace sshtest {

inline std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

inline RefPtr<QtStr> Str(const std::string& s) {
  std::u16string w(s.begin(), s.end());
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

inline RefPtr<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

inline std::string TextOf(const QtBytes* b) {
  if (!b) return std::string();
  const SeqPtr<unsigned char> d = b->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Ports of the rig that take the type name of the port they face and pass
// any quantum.
class AnyInPort : public InPort {
 public:
  explicit AnyInPort(SeqPtr<char> typeName) : m_type(typeName) {}
  SeqPtr<char> GetTypeName() const override { return m_type; }
  bool AcceptsQuantum(const RefPtr<Quantum>&) const override { return true; }

 private:
  SeqPtr<char> m_type;
};

class AnyOutPort : public OutPort {
 public:
  explicit AnyOutPort(SeqPtr<char> typeName) : m_type(typeName) {}
  SeqPtr<char> GetTypeName() const override { return m_type; }

 private:
  SeqPtr<char> m_type;
};

// One output of the component: the index of its out-port (0 is the error
// port) and the quantum.
struct Out {
  uint64_t port = ~uint64_t(0);
  RefPtr<Quantum> q;
  template <class T>
  T* As() const {
    return q.DynCast<T>();
  }
  explicit operator bool() const { return q.Get() != nullptr; }
};

class SshRig : public StrellComponent {
 public:
  using Script = std::function<void(SshRig&)>;

  SshRig(StrellComponent* child, Script script) : m_child(child), m_script(std::move(script)) {}

  void SetUpChildren() override {
    StrellLinks links;
    for (OutPort* o : m_child->GetOutPorts()) m_childOuts.push_back(o);
    for (InPort* i : m_child->GetInPorts()) m_childIns.push_back(i);
    for (OutPort* o : m_child->GetOutPorts()) {
      m_ins.push_back(std::make_unique<AnyInPort>(o->GetTypeName()));
      AddInPort(m_ins.back().get());
      links.Add(o, m_ins.back().get());
    }
    for (InPort* i : m_child->GetInPorts()) {
      m_outs.push_back(std::make_unique<AnyOutPort>(i->GetTypeName()));
      AddOutPort(m_outs.back().get());
      links.Add(m_outs.back().get(), i);
    }
    GetController()->AddComponent(OwnPtr<StrellComponent>(m_child), u"child", links, ComponentRole::Dependent);
  }

  // Scripts end the child (end of stream, an error) before they return.
  void Run() override {
    try {
      m_script(*this);
    } catch (WaitAbandoned&) {
    }
  }

  // Puts the quantum on the rig port that feeds the child's in-port.
  void Feed(InPort& childIn, RefPtr<Quantum> q) {
    for (uint64_t i = 0; i < m_childIns.size(); ++i)
      if (m_childIns[i] == &childIn) {
        PutQuantum(*m_outs[i], std::move(q));
        return;
      }
  }
  template <class Q>
  void Feed(InPort& childIn, Q* q) {
    Feed(childIn, RefPtr<Quantum>(q));
  }
  // Stores the quantum in the child's in-port at once, whatever it holds
  // (Feed waits while the port is full).
  void Push(InPort& childIn, RefPtr<Quantum> q) { GetController()->Deliver(&childIn, std::move(q)); }

  // Lets the other components run for a while.
  void Sleep(uint64_t ms) {
    GetController()->AddTimer(Now() + ms, TimerType::Hard);
    GetController()->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
  }

  // Lets the other components run until none of them can: the controller
  // runs a component that asked for a flush only once nothing else is
  // runnable (waits on timers and handles do not count).
  void Settle() {
    GetController()->SetNeedFlush();
    GetController()->WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
  }

  // Outputs that have arrived, without waiting.
  std::vector<Out> Drain() {
    std::vector<Out> got;
    datavect<InPort*> ins;
    for (auto& p : m_ins) ins.push_back(p.get());
    uint64_t index = 0;
    while (RefPtr<Quantum> q = GetController()->GetQuantum(ins.p_, ins.size(), &index)) got.push_back(Out{index, q});
    return got;
  }

  // Cuts the feed of one in-port of the child.
  void Unfeed(InPort& childIn) {
    for (uint64_t i = 0; i < m_childIns.size(); ++i)
      if (m_childIns[i] == &childIn) GetController()->RemoveOutPort(m_outs[i].get());
  }

  // The next output, waiting for it (WaitAbandoned once nothing can come).
  Out Next() {
    datavect<InPort*> ins;
    for (auto& p : m_ins) ins.push_back(p.get());
    uint64_t index = 0;
    Out o;
    o.q = GetController()->WaitQuantum(ins.p_, ins.size(), &index);
    o.port = index;
    return o;
  }

  // The next output on one out-port of the child.
  Out NextOn(const OutPort& childOut) {
    for (uint64_t i = 0; i < m_childOuts.size(); ++i)
      if (m_childOuts[i] == &childOut) {
        InPort* p = m_ins[i].get();
        return Out{i, GetController()->WaitQuantum(&p, 1)};
      }
    return Out();
  }

  // The next output that is not on one of the ignored ports.
  Out NextExcept(std::initializer_list<OutPort*> ignored) {
    for (;;) {
      Out o = Next();
      bool skip = false;
      for (OutPort* p : ignored) skip = skip || m_childOuts[o.port] == p;
      if (!skip) return o;
    }
  }

  // Pointers of the child's ports are kept, so these work after the child
  // has ended (only the addresses are compared).
  bool Is(const Out& o, const OutPort& childOut) const { return m_childOuts[o.port] == &childOut; }

  // Answers through a reply port carried in a quantum.
  template <class T>
  void Reply(const RefPtr<QtOutPort<T>>& port, RefPtr<Quantum> q) {
    AnyOutPort out(QuantumTypeIdOf<T>());
    AddOutPort(&out);
    GetController()->LinkOutPort(&out, port.Get());
    PutQuantum(out, std::move(q));
  }

 private:
  StrellComponent* m_child;
  std::vector<OutPort*> m_childOuts;
  std::vector<InPort*> m_childIns;
  Script m_script;
  std::vector<std::unique_ptr<AnyInPort>> m_ins;
  std::vector<std::unique_ptr<AnyOutPort>> m_outs;
};

// Runs the component under the script until everything has ended.
inline void RunRig(StrellComponent* child, SshRig::Script script) {
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new SshRig(child, std::move(script))), u"rig");
  ctl.Run();
}

// The text of an error output ("" when it is none).
inline std::string ErrorText(const Out& o) {
  QtError* e = o.As<QtError>();
  return e && e->m_desc ? Narrow(e->m_desc->AsSeq()) : std::string();
}

// Up to eight packets out of a fuzz input: a type byte, a 16-bit length and
// that many payload bytes (fewer at the end of the input).
struct FuzzPacket {
  uint8_t type;
  std::string payload;
};

inline std::vector<FuzzPacket> SplitPackets(const uint8_t* data, size_t size) {
  std::vector<FuzzPacket> out;
  size_t at = 0;
  while (at + 3 <= size && out.size() < 8) {
    const size_t n = (size_t(data[at + 1]) << 8) | data[at + 2];
    const size_t take = n < size - at - 3 ? n : size - at - 3;
    out.push_back({data[at], std::string(reinterpret_cast<const char*>(data + at + 3), take)});
    at += 3 + take;
  }
  return out;
}

}  // namespace sshtest

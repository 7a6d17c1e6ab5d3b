// A harness component for the framing tests: it feeds QtBytes and a QtEof
// into a graph and collects what comes back (QtBytes, QtStr, QtEof and the
// children's errors) until all its children have ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/QtHandle.h"
#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellDeMultiplexer.h"
#include "framework/StrellLink.h"
#include "framework/StrellMultiplexer.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"

namespace framingtest {

inline std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(w[i] < 0x80 ? static_cast<char>(w[i]) : '?');
  return s;
}

// Upper-case hexadecimal without blanks, as frames are written in the tests.
inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned loop variable matters: a byte such as 0xE9 in a signed char would be negative and
  // c >> 4 would index before the digits. As unsigned it gives d[14] and d[9], "E9".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string BytesOf(const QtBytes& b) {
  const SeqPtr<unsigned char> d = b.GetData();
  // The explicit length keeps zero bytes inside the data.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

inline RefPtr<QtBytes> MakeBytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

// The frame of one quantum.
inline std::string Frame(const RefPtr<Quantum>& q) {
  // Uses the multiplexer's static encoder, so a test gets the expected bytes without running a
  // graph.
  datavect<unsigned char> out;
  StrellMultiplexer::EncodeQuantumT(q, out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

class TestDemux : public StrellDeMultiplexer {
 public:
  explicit TestDemux(uint32_t max) : StrellDeMultiplexer(max), bytesOut(this), strOut(this) {}
  AutoOutPort<QtBytes> bytesOut;
  AutoOutPort<QtStr> strOut;
};

class TestMux : public StrellMultiplexer {
 public:
  TestMux(int32_t group, int32_t merge) : StrellMultiplexer(group, merge), bytesIn(this), strIn(this) {}
  AutoInPort<QtBytes> bytesIn;
  AutoInPort<QtStr> strIn;
};

struct Collected {
  std::vector<std::string> items;  // "B:<bytes>", "S:<text>", "EOF"
  std::vector<RefPtr<QtError>> errors;
};

class Harness : public StrellComponent {
 public:
  using Fn = std::function<void(Harness&)>;
  // Held by reference so that the results can be read after the harness is gone; the caller's
  // object must outlive the harness.
  Collected& got;
  Harness(Fn setUp, Collected& out)
      : got(out), errIn(this), bytesIn(this), strIn(this), eofIn(this), bytesOut(this), strOut(this), eofOut(this),
        m_setUp(std::move(setUp)) {}

  void SetUpChildren() override { m_setUp(*this); }
  void Run() override {
    // A quantum that is neither QtStr nor QtEof goes to bytesOut. The casts give the branches of
    // the conditional, which have different port types, the common type OutPort&.
    for (RefPtr<Quantum>& q : feed) PutQuantum(q.DynCast<QtStr>() ? static_cast<OutPort&>(strOut)
                                               : q.DynCast<QtEof>() ? static_cast<OutPort&>(eofOut)
                                                                    : static_cast<OutPort&>(bytesOut),
                                               q);
    InPort* ins[4] = {&errIn, &bytesIn, &strIn, &eofIn};
    // There is no break: the loop ends only when a call inside it does not return normally. Each
    // turn calls AddExitChild before it waits, then takes quanta until none is left, so several
    // that arrived together cost one wait.
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(ins, 4);
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins, 4)) {
        if (QtError* e = q.DynCast<QtError>())
          got.errors.push_back(RefPtr<QtError>(e));
        else if (QtBytes* b = q.DynCast<QtBytes>())
          got.items.push_back("B:" + BytesOf(*b));
        else if (QtStr* s = q.DynCast<QtStr>())
          got.items.push_back("S:" + Narrow(s->AsSeq()));
        else if (q.DynCast<QtEof>())
          got.items.push_back("EOF");
      }
    }
  }

  // Adds a child whose error out-port feeds errIn.
  template <class C>
  C* Child(const char16_t* name, C* c, StrellLinks links = StrellLinks()) {
    // Child() adds this link itself, so a test cannot forget it and lose a child's errors.
    links.Add(&c->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(name), links, ComponentRole::Dependent);
    return c;
  }

  AutoInPort<QtError> errIn;
  AutoInPort<QtBytes> bytesIn;
  AutoInPort<QtStr> strIn;
  AutoInPort<QtEof> eofIn;
  AutoOutPort<QtBytes> bytesOut;
  AutoOutPort<QtStr> strOut;
  AutoOutPort<QtEof> eofOut;
  // Sent once at the start of Run(), in this order, so it has to be filled before then.
  std::vector<RefPtr<Quantum>> feed;

 private:
  Fn m_setUp;
};

inline std::string ErrorText(const RefPtr<QtError>& e) {
  // A null error and an error without a description both give "(none)", so the result can go
  // straight into a failure message.
  return e && e->m_desc ? Narrow(e->m_desc->AsSeq()) : std::string("(none)");
}

}  // namespace framingtest

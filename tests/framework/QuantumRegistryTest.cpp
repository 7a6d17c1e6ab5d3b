// The registry of type names and factories.
#include <gtest/gtest.h>

#include <string>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtTrigger.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

// A factory whose address differs from that of the CreateQuantum instances used here, so a lookup
// shows which registration it found. The tests compare this address and don't call the function.
RefPtr<Quantum>& MakeTrigger(RefPtr<Quantum>& out) {
  out = RefPtr<Quantum>(new QtTrigger);
  return out;
}

std::string Id(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

TEST(QuantumRegistry, SortedLookupByExactName) {
  EXPECT_EQ(QuantumRegistry::Instance(), nullptr);
  QuantumRegistry r;
  EXPECT_EQ(QuantumRegistry::Instance(), &r);
  EXPECT_EQ(r.Find("QtEof"), nullptr);
  // Registered out of name order: "QtEof" comes second but sorts before "QtError", since 'o' < 'r'
  // at the fourth character, so NameAt(0) must return it.
  r.Register("QtError", &MakeTrigger);
  r.Register("QtEof", &CreateQuantum<QtEof>);
  r.Register("QtVectS[QtKroHandle]", &CreateQuantum<QtVectS<QtEof>>);
  ASSERT_EQ(r.Count(), 3u);
  EXPECT_EQ(Id(r.NameAt(0)), "QtEof");
  EXPECT_EQ(Id(r.NameAt(1)), "QtError");
  EXPECT_EQ(r.Find("QtEof"), &CreateQuantum<QtEof>);
  EXPECT_EQ(r.Find("QtError"), &MakeTrigger);
  // Near misses must not match: "QtVectS" is only the start of a registered name, "QtEo" is one
  // character short of "QtEof" and "QtEofX" one too long.
  EXPECT_EQ(r.Find("QtVectS"), nullptr);
  EXPECT_EQ(r.Find("QtEo"), nullptr);
  EXPECT_EQ(r.Find("QtEofX"), nullptr);
}

TEST(QuantumRegistry, SecondRegistrationFailsAndKeepsTheFirst) {
  QuantumRegistry r;
  r.Register("QtEof", &CreateQuantum<QtEof>);
  try {
    r.Register("QtEof", &MakeTrigger);
    FAIL() << "no exception";
  } catch (const StrEnsureFailed& e) {
    EXPECT_NE(Narrow(e.GetDescription()).find("!\"Quantum type already registered\""), std::string::npos);
    EXPECT_NE(Narrow(e.GetDescription()).find("QuantumRegistry::Register"), std::string::npos);
  }
  EXPECT_EQ(r.Count(), 1u);
  EXPECT_EQ(r.Find("QtEof"), &CreateQuantum<QtEof>);
}

TEST(QuantumRegistry, OneAtATime) {
  {
    QuantumRegistry r;
    try {
      // The constructor has to throw. No destructor runs for an object whose constructor threw, so
      // the failed attempt must leave Instance() pointing at r.
      QuantumRegistry second;
      FAIL() << "no exception";
    } catch (const QuantumRegistry::AlreadyExists& e) {
      EXPECT_STREQ(e.what(), "Singleton object already exists");
    }
    EXPECT_EQ(QuantumRegistry::Instance(), &r);
  }
  // The end of the inner scope destroyed r, which must clear Instance(); otherwise the next
  // registry could not be created.
  EXPECT_EQ(QuantumRegistry::Instance(), nullptr);
  QuantumRegistry again;
  EXPECT_EQ(QuantumRegistry::Instance(), &again);
}

TEST(QuantumRegistry, FamiliesRegisterClassAndVector) {
  QuantumRegistry r;
  RegisterQuantumClasses<QtExitCode, QtEof>(r);
  // Two classes give four entries, as each is registered together with its QtVectS form.
  EXPECT_EQ(r.Count(), 4u);
  QuantumRegistry::Factory f = r.Find("QtEof");
  ASSERT_NE(f, nullptr);
  RefPtr<Quantum> a, b;
  f(a);
  f(b);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.Get(), b.Get());
  EXPECT_NE(a.DynCast<QtEof>(), nullptr);
  RefPtr<QuantumS> v = r.Create("QtVectS[QtExitCode]");
  ASSERT_TRUE(v);
  EXPECT_EQ(Id(v->GetTypeId()), "QtVectS[QtExitCode]");
  EXPECT_EQ(v.DynCast<QtVectS<QtExitCode>>()->Size(), 0u);
  // QtTrigger was not registered, so Create returns an empty pointer instead of throwing.
  EXPECT_FALSE(r.Create("QtVectS[QtTrigger]"));
}

}  // namespace

/*
 * Checks the life of a counted object, from its initial sentinel through shared references to
 * destruction, and the pointer classes RefPtr and RefPtrConst that drive the count. The test
 * classes raise g_destroyed in their destructors, which shows when an object really dies. Casts
 * are compared with dynamic_cast over a set of class shapes, and misuse that ends the process is
 * run in death tests.
 */
#include "base/RefCountable.h"

#include "base/WException.h"
#include "tests/base/DumpProbe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Shared by the tests in this file, so a test that checks it sets it to zero first.
int g_destroyed = 0;

class Counted : public RefCountable {
 public:
  ~Counted() override { ++g_destroyed; }
  uint32_t Count() const { return RefCountValue(); }
};

class CountedChild : public Counted {};

// Reaches RefCountable along two paths, as the message classes do.
class SideA : public virtual RefCountable {};
class SideB : public virtual RefCountable {};
// Virtual inheritance on both sides leaves one RefCountable inside the object. Without it there
// would be two separate counts, and a conversion to RefCountable would be ambiguous.
class Diamond : public SideA, public SideB {
 public:
  ~Diamond() override { ++g_destroyed; }
};

// A parent process sees only the low eight bits of an exit code, so 0x8805 arrives as 5.
constexpr int kRefCountExit = 0x8805 & 0xFF;

TEST(RefCountable, LifecycleThroughTheSentinels) {
  g_destroyed = 0;
  {
    Counted local;  // never referenced: destroyed directly without a report
    EXPECT_EQ(local.Count(), RefCountable::INIT_REFCOUNT);
  }
  EXPECT_EQ(g_destroyed, 1);

  auto* obj = new Counted;
  EXPECT_EQ(obj->Count(), RefCountable::INIT_REFCOUNT);
  RefPtr<Counted> a(obj);
  // The first reference replaces the sentinel with 1 rather than adding to it.
  EXPECT_EQ(obj->Count(), 1u);
  {
    RefPtr<Counted> b = a;
    RefPtrConst<Counted> c = a;
    // a, b and c count alike; the const pointer shares the same counter.
    EXPECT_EQ(obj->Count(), 3u);
  }
  EXPECT_EQ(obj->Count(), 1u);
  EXPECT_EQ(g_destroyed, 1);
  a.Reset();
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(g_destroyed, 2);
}

TEST(RefCountable, SelfAssignmentKeepsTheObject) {
  g_destroyed = 0;
  RefPtr<Counted> p(new Counted);
  Counted* raw = p.Get();
  RefPtr<Counted>& alias = p;
  // The object has a single reference here, so an assignment that released the old pointer before
  // referencing the new one would destroy it. The three forms cover a RefPtr, Set and a raw
  // pointer.
  p = alias;
  p.Set(p.Get());
  p = raw;
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(raw->Count(), 1u);
  p.Reset();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(RefCountable, AssignmentAndMoveHandOverReferences) {
  g_destroyed = 0;
  RefPtr<Counted> a(new Counted);
  RefPtr<Counted> b(new Counted);
  Counted* second = b.Get();
  a = b;  // the first object loses its only reference
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(second->Count(), 2u);
  RefPtr<Counted> c;
  // The reference changes hands without being counted again: b and c now hold the object instead
  // of a and b, so the count stays 2.
  c.MoveFrom(a);
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(second->Count(), 2u);
  RefPtr<Counted> d(std::move(c));
  EXPECT_EQ(c.Get(), nullptr);
  b.Reset();
  d.Reset();
  EXPECT_EQ(g_destroyed, 2);
}

TEST(RefCountable, VirtualBaseHasOneCount) {
  g_destroyed = 0;
  RefPtr<Diamond> d(new Diamond);
  RefPtr<SideA> a = d;
  RefPtr<SideB> b = d;
  RefPtr<RefCountable> r = d;
  d.Reset();
  a.Reset();
  b.Reset();
  EXPECT_EQ(g_destroyed, 0);
  // The last release goes through the base type, and the virtual destructor still reaches
  // ~Diamond.
  r.Reset();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(RefCountable, DynCastTestsTheRunTimeType) {
  RefPtr<Counted> child(new CountedChild);
  RefPtr<Counted> plain(new Counted);
  RefPtr<Counted> empty;
  EXPECT_EQ(child.DynCast<CountedChild>(), child.Get());
  EXPECT_EQ(plain.DynCast<CountedChild>(), nullptr);
  EXPECT_EQ(empty.DynCast<CountedChild>(), nullptr);
  // The cast takes no reference; storing it does.
  RefPtr<CountedChild> typed(child.DynCast<CountedChild>());
  // child and typed each hold one reference.
  EXPECT_EQ(static_cast<const Counted*>(typed.Get())->Count(), 2u);
}

// Shaped as the message classes are: the counted base is virtual and the
// object's own class sits behind other bases, so a cast must move the
// pointer, not only check the class.
struct Pad {
  virtual ~Pad() = default;
  long pad[3] = {1, 2, 3};
};
struct Msg : public virtual RefCountable {};
// Because Msg is a virtual base, static_cast cannot go from Msg down to a derived class; the
// offset is known only at run time.
struct MsgS : public virtual Msg {};
struct Mid : public Pad, public MsgS {
  int tag = 1;
};
struct MidChild : public Mid {
  int more = 2;
};
// Same bases and member as Mid but unrelated to it, so a cast between the two must give null
// despite the equal shape.
struct Leaf final : public Pad, public MsgS {
  int tag = 3;
};
struct Other final : public Msg {};

// Takes dynamic_cast as the reference answer and holds three routes to it: RefPtr, RefPtrConst and
// the free FastDynCast. Comparing addresses also catches a cast that accepts the class but fails
// to adjust the pointer.
template <class D>
void ExpectCastsAsDynamicCast(const RefPtr<Msg>& p, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(p.DynCast<D>(), dynamic_cast<D*>(p.Get()));
  const RefPtrConst<Msg> c(p);
  EXPECT_EQ(c.DynCast<D>(), dynamic_cast<const D*>(c.Get()));
  EXPECT_EQ(FastDynCast<D>(static_cast<Msg*>(p.Get())), dynamic_cast<D*>(p.Get()));
}

TEST(RefCountable, DynCastAnswersAsDynamicCastForEveryPair) {
  const RefPtr<Msg> objects[] = {RefPtr<Msg>(new Mid), RefPtr<Msg>(new MidChild), RefPtr<Msg>(new Leaf),
                                 RefPtr<Msg>(new Other), RefPtr<Msg>()};
  // Must stay in the order of objects, since one index serves both arrays.
  const char* names[] = {"Mid", "MidChild", "Leaf", "Other", "null"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    ExpectCastsAsDynamicCast<Mid>(objects[i], "to Mid");
    ExpectCastsAsDynamicCast<MidChild>(objects[i], "to MidChild");
    ExpectCastsAsDynamicCast<Leaf>(objects[i], "to Leaf");
    ExpectCastsAsDynamicCast<Other>(objects[i], "to Other");
    ExpectCastsAsDynamicCast<MsgS>(objects[i], "to MsgS");
    // Pad does not derive from Msg, so this is a cast sideways: it succeeds for Mid, MidChild and
    // Leaf and gives null for Other and the empty pointer.
    ExpectCastsAsDynamicCast<Pad>(objects[i], "to Pad (a side base)");
  }
  // The object found is usable through the pointer the cast gives.
  EXPECT_EQ(objects[2].DynCast<Leaf>()->tag, 3);
  EXPECT_EQ(objects[1].DynCast<MidChild>()->more, 2);
  EXPECT_EQ(objects[1].DynCast<Mid>()->tag, 1);
}

TEST(RefCountable, GetRefOfEmptyPointerThrows) {
  RefPtr<Counted> empty;
  RefPtrConst<Counted> emptyConst;
  // Round 0 tests RefPtr and round 1 RefPtrConst, each of which must name itself in the message.
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        (void)empty.GetRef();
      else
        (void)emptyConst.GetRef();
      ADD_FAILURE() << "GetRef of an empty pointer returned";
    } catch (const StrEnsureFailed& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("m_ptr != nullptr"), std::string::npos) << text;
      EXPECT_NE(text.find(i == 0 ? "function 'RefPtr<" : "function 'RefPtrConst<"), std::string::npos) << text;
      EXPECT_NE(text.find(">::GetRef'"), std::string::npos) << text;
    }
  }
  RefPtr<Counted> full(new Counted);
  EXPECT_EQ(&full.GetRef(), full.Get());
}

TEST(RefCountable, SharedAcrossThreads) {
  g_destroyed = 0;
  RefPtr<Counted> shared(new Counted);
  // A raw pointer adds no reference, so the final count of 1 belongs to shared alone.
  const Counted* obj = shared.Get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captured by reference: a captured copy would hold a count of its own. The joins below keep
    // shared alive for as long as the threads use it.
    threads.emplace_back([&shared] {
      for (int i = 0; i < 100000; ++i) {
        RefPtr<Counted> local = shared;  // AddRef and Release on another thread
      }
    });
  }
  for (auto& t : threads) t.join();
  // After 400,000 paired increments and decrements, a lost update would leave another count or
  // destroy the object early.
  EXPECT_EQ(obj->Count(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  shared.Reset();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(RefCountableDeathTest, ReleaseOfUnreferencedObjectEndsProcess) {
  // The statement runs in a child process, so ending it leaves this one running. The object still
  // has its initial sentinel when Release is called, and the report must quote the failed
  // condition.
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        auto* obj = new Counted;
        obj->Release();
      },
      testing::ExitedWithCode(kRefCountExit),
      "reason=107(.|\n)*function 'RefCountable::Release'(.|\n)*" +
          probe::RegexQuote("newRefCount > 0 && newRefCount < DESTROY_REFCOUNT - 1"));
}

TEST(RefCountableDeathTest, DeletingReferencedObjectEndsProcess) {
  // Two holders make the count 2, which is neither sentinel the destructor accepts. The condition
  // contains ||, which a regular expression would read as alternatives if it were not quoted.
  EXPECT_EXIT(
      {
        probe::ReportToStderr();
        auto* obj = new Counted;
        RefPtr<Counted> holder(obj);
        RefPtr<Counted> second(obj);
        delete obj;
      },
      testing::ExitedWithCode(kRefCountExit),
      "function 'RefCountable::~RefCountable'(.|\n)*" +
          probe::RegexQuote("m_refCount == DESTROY_REFCOUNT || m_refCount == INIT_REFCOUNT"));
}

}  // namespace

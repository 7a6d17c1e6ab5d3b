/*
 * Checks the bookkeeping between out-ports and in-ports, from bare peer lists up to ports bound
 * through a controller. The first tests call Add and Remove on a port directly, which changes that
 * port's own list. The later ones collect pairs in a StrellLinks and hand it to
 * StrellCtlST::AddLinks, after which quanta can be put and ports can die in different orders
 * relative to their peers and controller.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtExitCode.h"

namespace {

std::u16string Desc(const WException& x) {
  return std::u16string(x.GetDescription().data(), x.GetDescription().size());
}

TEST(EndPointList, InlineThenVectorInOrder) {
  TypedOutPort<QtEof> out;
  TypedInPort<QtEof> a, b, c;
  out.Add(&a);
  EXPECT_TRUE(out.Peers().IsInline());
  out.Add(&b);
  out.Add(&c);
  EXPECT_FALSE(out.Peers().IsInline());
  ASSERT_EQ(out.Size(), 3u);
  EXPECT_EQ(out.At(0), &a);
  EXPECT_EQ(out.At(1), &b);
  EXPECT_EQ(out.At(2), &c);
  out.Remove(&a);
  EXPECT_EQ(out.At(0), &b);
  EXPECT_EQ(out.At(1), &c);
  // Starting at 99 shows that Find wrote the index: removing a moved b to 0 and c to 1.
  uint64_t i = 99;
  EXPECT_TRUE(out.Find(&c, &i));
  EXPECT_EQ(i, 1u);
  EXPECT_FALSE(out.Find(&a, &i));
  out.Clear();
  EXPECT_EQ(out.Size(), 0u);
}

TEST(EndPointList, Errors) {
  TypedOutPort<QtEof> out;
  TypedInPort<QtEof> a;
  TypedInPort<QtBytes> bytes;
  out.Add(&a);
  try {
    out.Add(&a);
    FAIL();
  } catch (const EndPointList<InPort>::EndPointExists& x) {
    EXPECT_EQ(Desc(x), u"EndPointList: end point already exists");
  }
  try {
    out.Add(&bytes);
    FAIL();
  } catch (const EndPointList<InPort>::EndPointMismatch& x) {
    EXPECT_EQ(Desc(x), u"EndPointList: end point mismatch");
  }
  try {
    // out.Add(&a) filled only out's list, so a has no entry for out and the removal throws.
    a.EndPointList<OutPort>::Remove(&out);
    FAIL();
  } catch (const EndPointList<OutPort>::EndPointNotFound& x) {
    EXPECT_EQ(Desc(x), u"EndPointList: end point not found");
  }
  EXPECT_EQ(out.Size(), 1u);
  // Index 1 of an inline list is refused.
  EXPECT_THROW(out.Peers()[1], StrEnsureFailed);
  // Out and in lists have distinct exception classes.
  EXPECT_FALSE((std::is_same_v<EndPointList<InPort>::EndPointExists, EndPointList<OutPort>::EndPointExists>));
}

TEST(StrellLinks, RefusesAnIdenticalPair) {
  TypedOutPort<QtEof> o1, o2;
  TypedInPort<QtEof> i1, i2;
  StrellLinks links;
  links.Add(&o1, &i1);
  // Sharing one end is allowed; only a repeat of both ends, as with o1 and i1 below, is refused.
  links.Add(&o1, &i2);
  links.Add(&o2, &i1);
  try {
    links.Add(&o1, &i1);
    FAIL();
  } catch (const StrellLinks::LinkExists& x) {
    EXPECT_EQ(Desc(x), u"StrellLinks: a binding between the specified ports already exists");
  }
  EXPECT_EQ(links.size(), 3u);
}

TEST(StrellPort, DestroyedInPortLeavesItsFeeders) {
  StrellCtlST ctl;
  TypedOutPort<QtExitCode> out;
  TypedInPort<QtExitCode> keep;
  {
    // The inner scope destroys this port while out still lists it, so out must shrink from 2 peers
    // to 1 and keep must move to index 0. The links object dies there too, yet the binding to keep
    // holds.
    TypedInPort<QtExitCode> gone;
    StrellLinks links;
    links.Add(&out, &gone);
    links.Add(&out, &keep);
    ctl.AddLinks(links);
    EXPECT_EQ(out.Size(), 2u);
  }
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.At(0), &keep);
  // The quantum lands in keep's queue without ctl.Run() being called.
  ctl.PutNoWait(&out, RefPtr<Quantum>(new QtExitCode(1)));
  EXPECT_EQ(keep.Size(), 1u);
}

// Ports may outlive the controller that linked them (a reply port inside a
// quantum kept after the run). Unlinked, they must not reach it when they
// die: here its storage holds what a later frame left there.
TEST(StrellPort, UnlinkedPortsOutliveTheirController) {
  auto out = std::make_unique<TypedOutPort<QtExitCode>>();
  auto in = std::make_unique<TypedInPort<QtExitCode>>();
  alignas(StrellCtlST) unsigned char storage[sizeof(StrellCtlST)];
  // Placement new separates the controller's lifetime from its memory, so the destructor is called
  // by hand and the bytes can still be overwritten afterwards.
  StrellCtlST* ctl = new (storage) StrellCtlST;
  StrellLinks links;
  links.Add(out.get(), in.get());
  ctl->AddLinks(links);
  ctl->RemoveOutPort(out.get());
  // Unlinking leaves m_controller set on both ports, so a non-null pointer does not prove that a
  // port is still linked or that its controller is alive.
  EXPECT_EQ(out->m_controller, ctl);
  EXPECT_EQ(in->m_controller, ctl);
  ctl->~StrellCtlST();
  // Filling with 0xA5 keeps a read through the stale pointer from finding plausible leftover
  // state.
  std::memset(storage, 0xA5, sizeof storage);
  out.reset();
  in.reset();
}

TEST(StrellPort, DisplayNames) {
  TypedInPort<QtEof> in;
  TypedOutPort<QtEof> out;
  EXPECT_EQ(std::u16string(InPortDisplayName(&in).AsSeq().data()), u"[External inPort]");
  EXPECT_EQ(std::u16string(InPortDisplayName(nullptr).AsSeq().data()), u"[Null inPort]");
  EXPECT_EQ(std::u16string(OutPortDisplayName(&out).AsSeq().data()), u"[External outPort]");
  EXPECT_EQ(std::u16string(OutPortDisplayName(nullptr).AsSeq().data()), u"[Null outPort]");
}

}  // namespace

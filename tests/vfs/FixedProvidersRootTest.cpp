// The null and virtual-directory providers behind the real root: a Null
// mount and a virtual directory holding two mounts (served by test
// providers), driven as a front end drives the root.
#include <gtest/gtest.h>

#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroStat.h"
#include "tests/vfs/FixedProviderTestUtil.h"
#include "tests/vfs/KroRootFixture.h"

using namespace kroroot;

namespace {

using T = KroRequestType;

// The real providers for the Null and Virtual kinds, test providers for
// the others.
class MixedRoot : public TestRoot {
 public:
  using TestRoot::TestRoot;

 protected:
  OwnPtr<StrellKroProvider> CreateProvider(const ProviderSpec& spec, ncwstring& refusal) override {
    if (spec.kind == ProviderKind::Null || spec.kind == ProviderKind::Virtual)
      return CreateKroProvider(spec, refusal);
    return TestRoot::CreateProvider(spec, refusal);
  }
};

// Sends one request and describes its answer.
std::string Ask(FrontEnd& fe, const RefPtr<QtKroRequest>& r) {
  fe.Send({r});
  RefPtr<QtKroResponse> a = fe.WaitResponse(r->m_id);
  return a ? vfstest::DescribeAnswer(a.GetRef()) : "none";
}

// Opens a directory and reads it to the end: its names, or the refusal.
std::string List(FrontEnd& fe, uint32_t& id, const char16_t* path) {
  const std::string opened = Ask(fe, fe.Request(++id, T::OpenDir, new QtKroOpenDir(Str(path))));
  if (opened.rfind("handle ", 0) != 0) return opened;
  const RefPtrConst<QtBytes> h = fe.HandleOf(id);
  std::string names;
  for (;;) {
    const std::string read = Ask(fe, fe.Request(++id, T::ReadDir, new QtKroReadDir(h)));
    if (read.rfind("names", 0) != 0) {
      Ask(fe, fe.Close(++id, h));
      return names + "|" + read;
    }
    names += read;
  }
}

const std::string kNoPath = "status 10 The file path does not exist or is invalid.";

// No mount at "/": the root's automatic virtual root holds /pub with the
// two mounts; the Null mount's name is listed nowhere.
TEST(FixedProvidersRoot, AutomaticVirtualRootOverTwoMountsAndANullMount) {
  Bench bench;
  bench.Run(
      Settings({Mount(u"StrellKroNull", u"/null"), Mount(u"StrellKroWin", u"/pub/one", {{u"MountMode", u"List,ReadExist"}}),
                Mount(u"StrellKroWin", u"/pub/two", {{u"MountMode", u"List,ReadExist"}})}),
      [](FrontEnd& fe) {
        uint32_t id = 0;
        EXPECT_EQ(List(fe, id, u"/"), "names . a1/t2, pub a1/t2 eol=1|status 1 Reached the end of the file.");
        EXPECT_EQ(List(fe, id, u"/pub"),
                  "names . a1/t2, .. a1/t2, one a1/t2, two a1/t2 eol=1|status 1 Reached the end of the file.");
        EXPECT_EQ(Ask(fe, fe.Request(++id, T::Stat, new QtKroStat(Str(u"/pub"), 0, true))), "attrs a1/t2");
        EXPECT_EQ(Ask(fe, fe.Request(++id, T::RealPath, new QtKroRealPath(Str(u"/pub/one/.."), KroControlByte::StatAlways,
                                                                          nullptr))),
                  "name /pub a1/t2");
        // The virtual directory refuses files and changes.
        EXPECT_EQ(Ask(fe, fe.Open(++id, u"/pub/new", KroOpenFlag::OpenOrCreate, kWrite)), "status 3 Permission denied.");
        EXPECT_EQ(Ask(fe, fe.Open(++id, u"/pub/new", KroOpenFlag::OpenExisting, kRead)), "status 2 The file does not exist.");
        EXPECT_EQ(Ask(fe, fe.Request(++id, T::MkDir, new QtKroMkDir(Str(u"/pub/x"), nullptr))), kNoPath);
        EXPECT_EQ(Ask(fe, fe.Request(++id, T::Remove, new QtKroRemove(Str(u"/pub")))),
                  "status 24 The specified file is a directory.");
        // Nothing exists on the Null mount, its root included.
        EXPECT_EQ(List(fe, id, u"/null"), kNoPath);
        EXPECT_EQ(Ask(fe, fe.Request(++id, T::Stat, new QtKroStat(Str(u"/null"), 0, true))), kNoPath);
        EXPECT_EQ(Ask(fe, fe.Open(++id, u"/null/f", KroOpenFlag::OpenOrCreate, kWrite)), kNoPath);
        // A request below a mount point reaches that mount's provider.
        EXPECT_EQ(Ask(fe, fe.Request(++id, T::Stat, new QtKroStat(Str(u"/pub/two/f"), 0, true))), "status 0 ");
        fe.SendKroEof();
      },
      new MixedRoot(bench.states, bench.clock));
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
  // Each local mount was asked for its root's attributes when its mount
  // point was listed; the second one also for the file below it.
  EXPECT_EQ(bench.State(2).requests, (std::vector<std::string>{"Stat", "Stat"}));
  EXPECT_EQ(bench.State(1).requests, std::vector<std::string>{"Stat"});
  // The automatic root was told its two directories, and the Null mount's
  // records name their own mount.
  const std::vector<std::string> init = bench.seen.LogBodies(11601);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0], "[parameters]; settings=Provider=StrellKroVirtual\n  MountPath=/\n  Directory=/pub/one\n"
                     "  Directory=/pub/two/0x04");
  EXPECT_EQ(bench.seen.LogBodies(20200).back(),
            "[parameters]; path=/f; openFlags=OpenOrCreate; desiredAccess=Write; statusCode=NoSuchPath; [result]; "
            "type=Exception; message=The path requested does not exist.");
}

// A configured virtual root whose directories include a name that a Null
// mount hides: the listing leaves it out and the name leads nowhere.
TEST(FixedProvidersRoot, NullMountHidesAVirtualDirectory) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroVirtual", u"/",
                            {{u"Directory", u"/pub/one"}, {u"Directory", u"/pub/two"}, {u"Directory", u"/pub/secret"},
                             {u"MountMode", u"List,ReadExist"}}),
                      Mount(u"StrellKroWin", u"/pub/one"), Mount(u"StrellKroWin", u"/pub/two"),
                      Mount(u"StrellKroNull", u"/pub/secret")}),
            [](FrontEnd& fe) {
              uint32_t id = 0;
              EXPECT_EQ(List(fe, id, u"/pub"),
                        "names . a1/t2, .. a1/t2, one a1/t2, two a1/t2 eol=1|status 1 Reached the end of the file.");
              EXPECT_EQ(List(fe, id, u"/pub/secret"), kNoPath);
              EXPECT_EQ(Ask(fe, fe.Request(++id, T::Stat, new QtKroStat(Str(u"/pub/secret/x"), 0, false))), kNoPath);
              fe.SendKroEof();
            },
            new MixedRoot(bench.states, bench.clock));
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
  EXPECT_EQ(bench.seen.LogBodies(11601).size(), 1u);
}

}  // namespace

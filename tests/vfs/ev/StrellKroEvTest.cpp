// The event-handler provider against a scripted event handler wired to its
// ports, and the pure rules of the provider and the event helper.
#include <gtest/gtest.h>

#include <map>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroWrite.h"
#include "tests/vfs/ProviderDriver.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/ev/StrellKroEv.h"
#include "vfs/providers/ev/StrellKroEvHelper.h"

using namespace vfstest;

namespace {

// Tries the path-carrying request types in turn and returns the path as narrow text; a rename
// gives both joined as "old>new". Requests by handle, such as Read, Write and Close, match no cast
// and give "", and so does Remove. A test that needs the path of another type has to add its cast
// here.
std::string PathOf(const QuantumS* c) {
  if (auto* o = dynamic_cast<const QtKroOpen*>(c)) return N(o->m_fileName->AsSeq());
  if (auto* o = dynamic_cast<const QtKroOpenDir*>(c)) return N(o->m_path->AsSeq());
  if (auto* o = dynamic_cast<const QtKroMkDir*>(c)) return N(o->m_path->AsSeq());
  if (auto* o = dynamic_cast<const QtKroStat*>(c)) return N(o->m_path->AsSeq());
  if (auto* o = dynamic_cast<const QtKroReadLink*>(c)) return N(o->m_path->AsSeq());
  if (auto* o = dynamic_cast<const QtKroRename*>(c)) return N(o->m_oldPath->AsSeq()) + ">" + N(o->m_newPath->AsSeq());
  return "";
}

// The event handler: answers each request it takes with what the script
// returns; a null answer ends it (its ports go, the provider's wait is
// abandoned). Records "<type> <path>" (or "<type> #<id>") per request.
class ScriptedHandler : public StrellComponent {
 public:
  using Script = std::function<RefPtr<QtKroEvResponse>(const QtKroEvRequest&)>;
  // The vector is held by reference and must outlive the handler. The provider pointer is used
  // just once, when the links are made.
  ScriptedHandler(StrellKroEv* p, Script script, std::vector<std::string>& seen)
      : in(this), out(this), m_provider(p), m_script(std::move(script)), m_seen(seen) {}

  void SetUpChildren() override {
    StrellLinks links;
    links.Add(&m_provider->m_requestOut, &in);
    links.Add(&out, &m_provider->m_responseIn);
    GetController()->AddLinks(links);
  }
  // Serves one request at a time until the script returns null or the wait is abandoned. Either
  // way Run simply returns, and no error is passed on.
  void Run() override {
    InPort* ins[] = {&in};
    try {
      for (;;) {
        RefPtr<Quantum> q = GetController()->WaitQuantum(ins, 1);
        QtKroEvRequest* r = q.DynCast<QtKroEvRequest>();
        if (!r) continue;
        std::string path = PathOf(r->m_content.Get());
        // Recorded before the script runs, so a request that the script answers with null is still
        // in the list. The type is written as its number: an Open of /r/x gives "3 /r/x", a Close
        // with id 0 gives "4 #0".
        m_seen.push_back(std::to_string(static_cast<uint32_t>(r->m_type)) + " " +
                         (path.empty() ? "#" + std::to_string(r->m_id) : path));
        RefPtr<QtKroEvResponse> a = m_script(*r);
        if (!a) return;
        PutQuantum(out, a);
      }
    } catch (WaitAbandoned&) {
    }
  }

  AutoInPort<QtKroEvRequest> in;
  AutoOutPort<QtKroEvResponse> out;

 private:
  StrellKroEv* m_provider;
  Script m_script;
  std::vector<std::string>& m_seen;
};

// The answer carries the id of the request it belongs to. The raw content goes into a counted
// pointer, so a caller can pass a freshly made object and forget it.
RefPtr<QtKroEvResponse> Answer(const QtKroEvRequest& r, KroResponseType type, QuantumS* content) {
  return RefPtr<QtKroEvResponse>(new QtKroEvResponse(r.m_id, type, RefPtrConst<QuantumS>(content), nullptr));
}
RefPtr<QtKroEvResponse> StatusAnswer(const QtKroEvRequest& r, KroStatusCode code) {
  return Answer(r, KroResponseType::Status, KroStatusFromCode(static_cast<uint32_t>(code)).Get());
}
RefPtr<QtKroEvResponse> HandleAnswer(const QtKroEvRequest& r, unsigned char h) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().push_back(h);
  return Answer(r, KroResponseType::Handle, new QtKroHandle(RefPtrConst<QtBytes>(b.Get()), false));
}
RefPtrConst<QtBytes> Handle(unsigned char h) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().push_back(h);
  return RefPtrConst<QtBytes>(b.Get());
}

// seen comes from the client's side, requests from the handler's side. Comparing them tells an
// answer the provider made by itself from one it had to ask for.
struct EvRun {
  Seen seen;
  std::vector<std::string> requests;
};

// Runs one whole mount and returns when the controller has stopped. The driver sends the settings,
// runs body, then ends the input and drains what is left, so a body needs only to send its
// requests.
EvRun RunEv(std::initializer_list<std::pair<const char16_t*, const char16_t*>> mount, ScriptedHandler::Script script,
            Driver::Body body) {
  // Declared before the controller and so destroyed after it: the handler and the driver keep
  // references into run for as long as they live.
  EvRun run;
  StrellKroEv* p = new StrellKroEv;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new ScriptedHandler(p, std::move(script), run.requests)), u"evFake");
  ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(p, run.seen,
                                                      [&, body](Driver& d) {
                                                        // mount is captured by reference. The array behind
                                                        // an initializer_list lives until the end of the
                                                        // caller's full expression, which covers ctl.Run().
                                                        d.Init(Tree(mount));
                                                        body(d);
                                                        // This end of input starts the provider's shutdown.
                                                        // A test about cleanup leaves its files open and
                                                        // lets this line trigger the closes.
                                                        d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
                                                        d.Drain();
                                                      },
                                                      u"kroEv@/data")),
                   u"kroRoot");
  ctl.Run();
  return run;
}

// The text of the names of a Names response.
std::string NamesOf(const RefPtr<QtKroResponse>& r) {
  // Gives "-" for content that is not a name list, else the count, " end" if the end flag is set,
  // and the first name. 22 names "n" with the flag read "22 end n"; a null list counts as 0 and
  // shows no name.
  const QtKroNames* n = r->m_content.DynCast<QtKroNames>();
  if (!n) return "-";
  std::string s = std::to_string(n->m_names ? n->m_names->Size() : 0) + (n->m_endOfList ? " end" : "");
  if (n->m_names && n->m_names->Size()) s += " " + N(n->m_names->At(0)->m_fileName->AsSeq());
  return s;
}

std::string ResultOf(const RefPtr<QtKroLog>& log) { return RenderEncoded(log->m_data->GetData(), true); }

}  // namespace

// 4294967295 is 2^32 - 1 and fits; one more is refused. "00000000017" is refused although its
// value 17 would fit, so the text is judged and not just the number. Blanks, signs and trailing
// letters fail too.
TEST(StrellKroEvRules, IndexIsAPlainDecimalOf32Bits) {
  const struct {
    const char16_t* text;
    bool ok;
    uint32_t value;
  } cases[] = {{u"0", true, 0},        {u"4294967295", true, 0xFFFFFFFFu}, {u"4294967296", false, 0},
               {u"", false, 0},        {u"12a", false, 0},                 {u" 1", false, 0},
               {u"+1", false, 0},      {u"-1", false, 0},                  {u"00000000017", false, 0}};
  for (const auto& c : cases) {
    // Starts at a value that no case expects, so a parser that returns true without writing v is
    // caught.
    uint32_t v = 12345;
    EXPECT_EQ(StrellKroEv::ParseIndex(SeqPtr<WCHAR>(c.text), v), c.ok) << N(SeqPtr<WCHAR>(c.text));
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// The root has to match whole path components in exact case: "/database" begins with "/data", but
// no slash follows, so it is outside. The root itself maps to "/", and an empty root leaves the
// path as it is.
TEST(StrellKroEvRules, PathsMapBackOnlyFromInsideTheRootPath) {
  const struct {
    const char16_t* root;
    const char16_t* path;
    const char* mapped;  // null: outside
  } cases[] = {{u"/data", u"/data", "/"},   {u"/data", u"/data/x", "/x"}, {u"/data", u"/database", nullptr},
               {u"/data", u"/DATA/x", nullptr}, {u"/data", u"/", nullptr}, {u"", u"/any/where", "/any/where"}};
  for (const auto& c : cases) {
    ncwstring out;
    const bool inside = StrellKroEv::StripRootPath(SeqPtr<WCHAR>(c.root), SeqPtr<WCHAR>(c.path), out);
    EXPECT_EQ(inside, c.mapped != nullptr) << N(SeqPtr<WCHAR>(c.path));
    // A null mapped must not reach the string comparison, and out is compared only after a
    // success.
    if (c.mapped && inside) {
      EXPECT_EQ(N(out.AsSeq()), c.mapped);
    }
  }
}

// The next id is one above the largest key or, when that would pass 0xFFFFFFFF, one below the
// smallest: {5, 6} gives 7, {3, 0xFFFFFFFF} gives 2. With 0 and 0xFFFFFFFF both in flight the call
// fails, although ids between them are free, because just the two ends count.
TEST(StrellKroEvHelperRules, PacketIdsGrowAndWrapBelowTheSmallest) {
  auto next = [](std::initializer_list<uint32_t> ids, uint32_t& id) {
    std::map<uint32_t, EvInFlight> m;
    for (uint32_t i : ids) m[i] = EvInFlight{0, 0, 0};
    return StrellKroEvHelper::NextPacketId(m, id);
  };
  uint32_t id = 99;
  ASSERT_TRUE(next({}, id));
  EXPECT_EQ(id, 0u);
  ASSERT_TRUE(next({5, 6}, id));
  EXPECT_EQ(id, 7u);
  ASSERT_TRUE(next({3, 0xFFFFFFFFu}, id));
  EXPECT_EQ(id, 2u);
  EXPECT_FALSE(next({0, 0xFFFFFFFFu}, id));
}

// The script would answer anything with Ok, so the empty request list shows that the provider
// gives up on the missing Index before it asks the handler.
TEST(StrellKroEv, InitRefusesAMountWithoutIndex) {
  EvRun run = RunEv({{u"MountPath", u"/data"}}, [](const QtKroEvRequest& r) { return StatusAnswer(r, KroStatusCode::Ok); },
                    [](Driver&) {});
  ASSERT_FALSE(run.seen.logs.empty());
  EXPECT_EQ(static_cast<uint32_t>(run.seen.logs[0]->m_code), 11200u);
  EXPECT_NE(ResultOf(run.seen.logs[0]).find("Index parameter is missing."), std::string::npos);
  ASSERT_FALSE(run.seen.errors.empty());
  EXPECT_TRUE(run.requests.empty());
}

// The handler sends all 120 names at once with the end flag. The provider puts "." and ".." in
// front and splits the 122 into 50, 50 and 22; the end flag moves to the last part, and a fourth
// read gets a status.
TEST(StrellKroEv, ReadDirAnswersInBatchesOfFiftyWithTheDotEntries) {
  auto script = [](const QtKroEvRequest& r) -> RefPtr<QtKroEvResponse> {
    if (r.m_type == KroRequestType::OpenDir) return HandleAnswer(r, 1);
    if (r.m_type == KroRequestType::ReadDir) {
      RefPtr<QtVectS<QtKroName>> names(new QtVectS<QtKroName>);
      for (int i = 0; i < 120; ++i)
        names->Add(RefPtrConst<QtKroName>(new QtKroName(RefPtrConst<QtStr>(Str(u"n")), KroDirAttrs())));
      return Answer(r, KroResponseType::Names, new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(names.Get()), true));
    }
    return StatusAnswer(r, KroStatusCode::Ok);
  };
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"4"}}, script, [](Driver& d) {
    d.Send({d.Request(1, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/d")))});
    for (uint32_t i = 0; i < 4; ++i) d.Send({d.Request(10 + i, KroRequestType::ReadDir, new QtKroReadDir(Handle(1)))});
  });
  std::vector<std::string> answers;
  for (const auto& r : run.seen.responses)
    if (r->m_id >= 10) answers.push_back(r->m_type == KroResponseType::Names ? NamesOf(r) : "status");
  EXPECT_EQ(answers, (std::vector<std::string>{"50 .", "50 n", "22 end n", "status"}));
  // Records begin with the type number, 12 for ReadDir. A count of one means that the later
  // batches came from names the provider had kept, and that the read past the end did not ask
  // again.
  EXPECT_EQ(std::count_if(run.requests.begin(), run.requests.end(),
                          [](const std::string& s) { return s.rfind("12 ", 0) == 0; }),
            1);
}

// Every name Linux allows is listed as the handler sent it; what cannot be
// a name here is left out, with one record per listing however many there
// are (across several answers of the handler).
TEST(StrellKroEv, ListingKeepsEveryLinuxNameAndLogsWhatItLeavesOutOnce) {
  // The last three have to be left out: a slash separates path components, an empty name names
  // nothing, and \xD83D is a high surrogate without its partner. The others are legal on Linux
  // even where Windows would refuse them, such as "C:".
  const std::vector<std::u16string> first = {u"a\\b", u"notes?.txt", u"say \"hi\"", u"x|y", u"...", u"C:",
                                             u"a:b:c", u"tab\there", u"\xF05C", u"a/b", u"", u"half\xD83D"};
  // The explicit length keeps the NUL inside the name; built from the pointer alone, the string
  // would end after "n". Of these four just "end." is listed, as the others hold a slash, a NUL
  // and a lone low surrogate.
  const std::vector<std::u16string> second = {u"../x", std::u16string(u"n\0l", 3), u"end.", u"\xDC80"};
  int answered = 0;
  auto script = [&](const QtKroEvRequest& r) -> RefPtr<QtKroEvResponse> {
    if (r.m_type == KroRequestType::OpenDir) return HandleAnswer(r, 1);
    if (r.m_type == KroRequestType::ReadDir) {
      if (answered == 2) return StatusAnswer(r, KroStatusCode::Eof);
      RefPtr<QtVectS<QtKroName>> names(new QtVectS<QtKroName>);
      // The range expression is evaluated once, so answered grows by one per answer and not per
      // name: 0 picks first, 1 picks second, and at 2 the handler reports the end.
      for (const std::u16string& n : answered++ == 0 ? first : second)
        names->Add(RefPtrConst<QtKroName>(
            new QtKroName(RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(n.data(), n.size()))), KroDirAttrs())));
      // The end flag stays off, so one listing spans both answers and the single log record has to
      // hold across them.
      return Answer(r, KroResponseType::Names, new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(names.Get()), false));
    }
    return StatusAnswer(r, KroStatusCode::Ok);
  };
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"4"}}, script, [](Driver& d) {
    d.Send({d.Request(1, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/d")))});
    for (uint32_t i = 0; i < 3; ++i) d.Send({d.Request(10 + i, KroRequestType::ReadDir, new QtKroReadDir(Handle(1)))});
  });
  std::vector<std::string> listed;
  for (const auto& r : run.seen.responses)
    if (const QtKroNames* n = r->m_content.DynCast<QtKroNames>(); n && r->m_id >= 10)
      for (uint64_t i = 0; i < n->m_names->Size(); ++i) listed.push_back(N(n->m_names->At(i)->m_fileName->AsSeq()));
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "a\\b", "notes?.txt", "say \"hi\"", "x|y", "...", "C:", "a:b:c",
                                              "tab\there", "?", "end."}));
  std::vector<std::string> leftOut;
  for (const RefPtr<QtKroLog>& l : run.seen.logs)
    if (static_cast<uint32_t>(l->m_code) == 27250) leftOut.push_back(ResultOf(l));
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_NE(leftOut[0].find("name=a/b"), std::string::npos) << leftOut[0];
}

// "r/" becomes "/r" and is put before the client's paths, also before the relative "x" and both
// paths of the rename. Link targets go the other way: "/r/target" reaches the client as "/target",
// while "/rx/target" merely shares letters with the root and is refused.
TEST(StrellKroEv, RootPathIsPrefixedAndLinksOutsideItAreRefused) {
  auto script = [](const QtKroEvRequest& r) -> RefPtr<QtKroEvResponse> {
    if (r.m_type == KroRequestType::ReadLink) {
      const QtKroReadLink* c = r.m_content.DynCast<QtKroReadLink>();
      const bool inside = N(c->m_path->AsSeq()) == "/r/in";
      return Answer(r, KroResponseType::Name,
                    new QtKroName(RefPtrConst<QtStr>(Str(inside ? u"/r/target" : u"/rx/target")), KroDirAttrs()));
    }
    if (r.m_type == KroRequestType::Open) return HandleAnswer(r, 2);
    return StatusAnswer(r, KroStatusCode::Ok);
  };
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"0"}, {u"RootPath", u"r/"}}, script, [](Driver& d) {
    d.Send({d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"x"), 1, 2, nullptr)),
            d.Request(2, KroRequestType::Rename, new QtKroRename(Str(u"/a"), Str(u"/b"), 0, KroReqPathType::Any)),
            d.Request(3, KroRequestType::ReadLink, new QtKroReadLink(Str(u"/in"))),
            d.Request(4, KroRequestType::ReadLink, new QtKroReadLink(Str(u"/out"))),
            d.Request(5, KroRequestType::RealPath, new QtKroRealPath(Str(u"/"), KroControlByte::NoCheck, nullptr))});
  });
  EXPECT_EQ(run.requests[0], "3 /r/x");
  EXPECT_EQ(run.requests[1], "18 /r/a>/r/b");
  std::map<uint32_t, RefPtr<QtKroResponse>> byId;
  for (const auto& r : run.seen.responses) byId[r->m_id] = r;
  ASSERT_EQ(byId.size(), 5u);
  EXPECT_EQ(N(byId[3]->m_content.DynCast<QtKroName>()->m_fileName->AsSeq()), "/target");
  const QtKroStatus* outside = byId[4]->m_content.DynCast<QtKroStatus>();
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(outside->m_statusCode, KroStatusCode::NoSuchPath);
  // The script answers RealPath with a plain status, so this name is made by the provider itself.
  EXPECT_EQ(N(byId[5]->m_content.DynCast<QtKroName>()->m_fileName->AsSeq()), "/");
  bool logged = false;
  for (const auto& l : run.seen.logs)
    if (static_cast<uint32_t>(l->m_code) == 33200)
      logged = ResultOf(l).find("The resolved path points outside this provider.") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Once the handler has left, the waiting read and the first close end with status 13. That close
// still removes handle 3 from the provider's table, which is why closing it again gives 9, invalid
// handle, and not 13.
TEST(StrellKroEv, AGoneHandlerFailsRequestsWithNoMediaAndClosesStillDropHandles) {
  // The handler answers the open and leaves at the read.
  auto script = [](const QtKroEvRequest& r) -> RefPtr<QtKroEvResponse> {
    if (r.m_type == KroRequestType::Open) return HandleAnswer(r, 3);
    return nullptr;
  };
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"1"}}, script, [](Driver& d) {
    d.Send({d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"/f"), 1, 2, nullptr)),
            d.Request(2, KroRequestType::Read, new QtKroRead(Handle(3), 0, 10)),
            d.Request(3, KroRequestType::Close, new QtKroClose(Handle(3))),
            d.Request(4, KroRequestType::Close, new QtKroClose(Handle(3)))});
  });
  std::vector<std::string> answers;
  for (const auto& r : run.seen.responses) {
    const QtKroStatus* s = r->m_content.DynCast<QtKroStatus>();
    answers.push_back(std::to_string(r->m_id) + ":" + (s ? std::to_string(static_cast<uint32_t>(s->m_statusCode)) : "h"));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"1:h", "2:13", "3:13", "4:9"}));
  EXPECT_TRUE(run.seen.errors.empty());
}

// A bad answer becomes status 4 for its own request and the mount goes on. The second open fails
// because handle 5 already belongs to /a, the read because 20 bytes came for 10. The Stat passes,
// since a status is accepted even where attributes were wanted.
TEST(StrellKroEv, AnswersThatFitNoRequestFailThatRequestOnly) {
  auto script = [](const QtKroEvRequest& r) -> RefPtr<QtKroEvResponse> {
    if (r.m_type == KroRequestType::Stat) return StatusAnswer(r, KroStatusCode::Ok);  // a Stat wants Attrs: passed on
    if (r.m_type == KroRequestType::Open) return HandleAnswer(r, 5);                  // the same handle twice
    if (r.m_type == KroRequestType::Read) {                                           // more than asked for
      RefPtr<QtBytes> b(new QtBytes);
      b->GetWritable().resize(20);
      return Answer(r, KroResponseType::Data, new QtKroData(RefPtrConst<QtBytes>(b.Get()), false));
    }
    return Answer(r, KroResponseType::Data, new QtKroData);                           // fits no MkDir
  };
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"1"}}, script, [](Driver& d) {
    d.Send({d.Request(1, KroRequestType::MkDir, new QtKroMkDir(Str(u"/m"), KroDirAttrs())),
            d.Request(2, KroRequestType::Open, new QtKroOpen(Str(u"/a"), 1, 2, nullptr)),
            d.Request(3, KroRequestType::Open, new QtKroOpen(Str(u"/b"), 1, 2, nullptr)),
            d.Request(4, KroRequestType::Stat, new QtKroStat(Str(u"/s"), 1, true)),
            d.Request(5, KroRequestType::Read, new QtKroRead(Handle(5), 0, 10))});
  });
  std::vector<std::string> answers;
  for (const auto& r : run.seen.responses) {
    const QtKroStatus* s = r->m_content.DynCast<QtKroStatus>();
    answers.push_back(std::to_string(r->m_id) + ":" + (s ? std::to_string(static_cast<uint32_t>(s->m_statusCode)) : "h"));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"1:4", "2:h", "3:4", "4:0", "5:4"}));
  EXPECT_TRUE(run.seen.errors.empty());
}

// With UidGid alone nothing is left to do, so the provider refuses by itself. With Permissions
// beside it the request goes to the handler; hence one recorded request but two answers.
TEST(StrellKroEv, SetStatOfOnlyUnsupportedAttributesIsRefusedWithoutAsking) {
  auto attrs = [](uint32_t flags) {
    RefPtr<QtKroAttrs> a(new QtKroAttrs);
    a->m_validAttrFlags = flags;
    return RefPtrConst<QtKroAttrs>(a.Get());
  };
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"1"}},
                    [](const QtKroEvRequest& r) { return StatusAnswer(r, KroStatusCode::Ok); }, [&](Driver& d) {
                      d.Send({d.Request(1, KroRequestType::SetStat,
                                        new QtKroSetStat(Str(u"/u"), attrs(KroAttrFlag::UidGid), KroReqPathType::Any)),
                              d.Request(2, KroRequestType::SetStat,
                                        new QtKroSetStat(Str(u"/p"), attrs(KroAttrFlag::Permissions | KroAttrFlag::UidGid),
                                                         KroReqPathType::Any))});
                    });
  ASSERT_EQ(run.requests.size(), 1u);
  ASSERT_EQ(run.seen.responses.size(), 2u);
  const QtKroStatus* refused = run.seen.responses[0]->m_content.DynCast<QtKroStatus>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->m_statusCode, KroStatusCode::OpUnsuccessful);
  EXPECT_EQ(N(refused->m_errorMessage->AsSeq()).rfind("The following attributes are not supported: ", 0), 0u);
}

// The client closes neither file, so the end of input in RunEv makes the provider do it. /w
// received a write and was never closed by the client, so with DeleteIncompleteUploads it is
// deleted as incomplete; /r is just closed.
TEST(StrellKroEv, ShutDownClosesAheadThenDeletesTheIncompleteUpload) {
  auto script = [](const QtKroEvRequest& r) -> RefPtr<QtKroEvResponse> {
    if (r.m_type == KroRequestType::Open) {
      const QtKroOpen* c = r.m_content.DynCast<QtKroOpen>();
      return HandleAnswer(r, N(c->m_fileName->AsSeq()) == "/w" ? 1 : 2);
    }
    return StatusAnswer(r, KroStatusCode::Ok);
  };
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().resize(100);
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"1"}, {u"DeleteIncompleteUploads", u"yes"}}, script,
                    [&](Driver& d) {
                      d.Send({d.Request(1, KroRequestType::Open, new QtKroOpen(Str(u"/w"), 2, 3, nullptr)),
                              d.Request(2, KroRequestType::Open, new QtKroOpen(Str(u"/r"), 1, 2, nullptr)),
                              d.Request(3, KroRequestType::Write,
                                        new QtKroWrite(Handle(1), 0, RefPtrConst<QtBytes>(data.Get())))});
                      d.Take(6);
                    });
  ASSERT_GE(run.requests.size(), 6u);
  // PathOf has no cast for Remove, so the deletion shows its fixed id instead of a path. The
  // provider's own closes carry id 0.
  const std::vector<std::string> tail(run.requests.end() - 3, run.requests.end());
  // In key order: the written file's close, its deletion once that close
  // is answered, then the other file's close.
  EXPECT_EQ(tail, (std::vector<std::string>{"4 #0", "13 #" + std::to_string(StrellKroEv::kCleanupRemoveId), "4 #0"}));
  int byCleanup = 0;
  for (const auto& l : run.seen.logs)
    if (static_cast<uint32_t>(l->m_code) == 21000 && ResultOf(l).find("ByCleanup") != std::string::npos) ++byCleanup;
  EXPECT_EQ(byCleanup, 2);
}

// The mkdir of the root itself comes first; when it fails, the parents are tried upwards until /a
// succeeds, and then the way leads down again. That makes five requests for three directories, all
// during Init, as the body sends nothing.
TEST(StrellKroEv, CreateRootMakesTheMissingParentsTopDown) {
  std::map<std::string, bool> exists{{"/a", false}};
  auto script = [&](const QtKroEvRequest& r) -> RefPtr<QtKroEvResponse> {
    const std::string p = PathOf(r.m_content.Get());
    const std::string parent = p.substr(0, p.rfind('/'));
    // operator[] adds an unknown parent as false, so a directory that was not made yet counts as
    // missing without being entered beforehand.
    if (!parent.empty() && !exists[parent]) return StatusAnswer(r, KroStatusCode::NoSuchPath);
    exists[p] = true;
    return StatusAnswer(r, KroStatusCode::Ok);
  };
  EvRun run = RunEv({{u"MountPath", u"/data"}, {u"Index", u"1"}, {u"RootPath", u"/a/b/c"}, {u"CreateRoot", u"yes"}},
                    script, [](Driver&) {});
  EXPECT_EQ(run.requests, (std::vector<std::string>{"14 /a/b/c", "14 /a/b", "14 /a", "14 /a/b", "14 /a/b/c"}));
  std::vector<uint32_t> codes;
  for (const auto& l : run.seen.logs) codes.push_back(static_cast<uint32_t>(l->m_code));
  EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 4), (std::vector<uint32_t>{11606, 11606, 11605, 11000}));
}

// The root's life: reading the settings into the mount table, the home
// directory check, and the ordered end (every request answered, errors of
// providers passed on, an abort passed to the providers).
#include <gtest/gtest.h>

#include "fsproto/QtKroOpenDir.h"
#include "tests/vfs/KroRootFixture.h"

using namespace kroroot;

namespace {

// --- initialisation ---------------------------------------------------------------------

TEST(KroRootLifecycle, UnusableSettingsEndTheRootWithOneRecord) {
  struct Case {
    RefPtr<QtNameValueTree> settings;
    const char* events;
    const char* result;  // the message of the 11200 record
  } cases[] = {
      {Settings({}), "log 11901 | log 11200", "No Provider parameters defined."},
      {Settings({Mount(u"StrellKroWin", nullptr)}), "log 11901 | log 11200", "MountPath parameter is missing."},
      {Settings({Mount(u"", u"/x")}), "log 11901 | log 11200", "ProviderName parameter is missing."},
      {Settings({Mount(u"StrellKroWin", u"/")}, {{u"HomePath", u"home/user"}}), "log 11901 | log 11200",
       "HomePath is not in absolute form."},
  };
  for (Case& c : cases) {
    Bench bench;
    bench.Run(c.settings, [](FrontEnd&) {});
    EXPECT_EQ(bench.seen.Join(), c.events);
    std::vector<std::string> fails = bench.seen.LogBodies(11200);
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_NE(fails[0].find(std::string("message=") + c.result), std::string::npos) << fails[0];
    for (auto& [idx, st] : bench.states) EXPECT_FALSE(st.started) << idx;
  }
}

TEST(KroRootLifecycle, EndOfRequestsBeforeTheSettingsEndsQuietly) {
  Bench bench;
  bench.Run(nullptr, [](FrontEnd& fe) {
    fe.SendKroEof();
    fe.Ctl();
  });
  EXPECT_EQ(bench.seen.Join(), "");
}

TEST(KroRootLifecycle, RemoteSftpMountsAreBuiltAndCheckTheirSettings) {
  // The real root, with its own provider factory: a remote-SFTP mount
  // without its Ssh group reports the missing settings and does not start.
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroNull", u"/n"), Mount(u"StrellKroSftp", u"/s")}), [](FrontEnd& fe) {
    fe.SendKroEof();
    fe.Ctl();
  }, new StrellKroRoot);
  const std::vector<std::string> fatal = bench.seen.LogBodies(11201);
  ASSERT_EQ(fatal.size(), 1u) << bench.seen.Join();
  EXPECT_NE(fatal[0].find("The required SSH settings are missing."), std::string::npos) << fatal[0];
  EXPECT_EQ(bench.seen.LogBodies(11200).size(), 0u) << "the kind is not refused";
}

TEST(KroRootLifecycle, MountSettingsBecomeTheMountTable) {
  struct Case {
    KeyValues kv;
    uint32_t mountMode;
    uint8_t moveMode;
    uint8_t ul, dl;
    bool force;
  } cases[] = {
      {{{u"MountMode", u"List,ReadExist"}}, 0x3, 0, 0, 0, false},
      {{{u"MountMode", u"List, ReadExist"}}, 0x1, 0, 0, 0, false},  // no blank is trimmed
      {{{u"MountMode", u"list,CREATEDIR,Bogus"}}, 0x21, 0, 0, 0, false},
      {{{u"MountMode", u"MoveExistWithinDirectory,MoveExist"}}, 0, 3, 0, 0, false},
      {{{u"MountMode", u"MoveExistWithinProvider"}, {u"ShowEmptyDir", u"ifnoaccess"}}, 0x80, 2, 0, 0, false},
      {{{u"FileShareUl", u"Read,Delete"}, {u"FileShareDl", u"write"}, {u"FileShareBeh", u"FORCE"}}, 0, 0, 5, 2, true},
  };
  for (const Case& c : cases) {
    Bench bench;
    TestRoot* root = new TestRoot(bench.states, bench.clock);
    bench.Run(Settings({Mount(u"StrellKroWin", u"/", c.kv), Mount(u"StrellKroNull", u"/n", c.kv)}),
              [&](FrontEnd& fe) {
                fe.WaitLog(11000);
                const StrellKroRoot::Handler& h = *root->Handlers()[0];
                EXPECT_EQ(h.m_mountMode, c.mountMode);
                EXPECT_EQ(h.m_moveMode, c.moveMode);
                EXPECT_EQ(h.m_uploadShareMode, c.ul);
                EXPECT_EQ(h.m_downloadShareMode, c.dl);
                EXPECT_EQ(h.m_forceShareMode, c.force);
                // A Null mount has every permission, whatever its words.
                EXPECT_EQ(root->Handlers()[1]->m_mountMode & 0x7f, 0x7fu);
                fe.SendKroEof();
              },
              root);
  }
}

TEST(KroRootLifecycle, WithoutARootMountAVirtualRootListsTheMounts) {
  Bench bench;
  TestRoot* root = new TestRoot(bench.states, bench.clock);
  bench.Run(Settings({Mount(u"StrellKroWin", u"/a/b"), Mount(u"StrellKroNull", u"/c"),
                      Mount(u"StrellKroSftp", u"data")},
                     {{u"HomePath", u"/home/user/"}}),
            [&](FrontEnd& fe) {
              fe.WaitLog(11000);
              const auto& handlers = root->Handlers();
              ASSERT_EQ(handlers.size(), 4u);
              // A relative mount path lies below the home directory.
              EXPECT_EQ(N(handlers[2]->m_mountPath->AsSeq()), "/home/user/data");
              EXPECT_EQ(handlers[3]->m_kind, StrellKroRoot::ProviderKind::Virtual);
              EXPECT_EQ(N(handlers[3]->m_mountPath->AsSeq()), "/");
              EXPECT_EQ(root->HandleIndexWidth(), 1u);
              fe.SendKroEof();
            },
            root);
  EXPECT_TRUE(bench.State(3).started);
  EXPECT_EQ(bench.State(3).mountPath, "/");
}

TEST(KroRootLifecycle, MissingHomeIsCreatedLevelByLevel) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})},
                     {{u"HomePath", u"/x/y/z"}, {u"CreateHome", u"Yes"}}),
            [](FrontEnd& fe) {
              fe.WaitLog(11000);
              fe.SendKroEof();
            });
  EXPECT_EQ(Join(bench.State(0).requests),
            "OpenDir /x/y/z | MkDir /x/y/z | MkDir /x | MkDir /x/y | MkDir /x/y/z");
  EXPECT_EQ(bench.seen.Join(), "log 11901 | log 11903 | log 11000");
  EXPECT_EQ(bench.seen.LogBodies(11903)[0], "[parameters]; homePath=/x/y/z");
}

TEST(KroRootLifecycle, UnusableHomeFallsBackToTheRoot) {
  Bench bench;
  bench.State(0).dirs.insert(u"/home");
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})}, {{u"HomePath", u"/nohome"}}),
            [](FrontEnd& fe) {
              fe.WaitLog(11000);
              fe.SendKroEof();
            });
  EXPECT_EQ(Join(bench.State(0).requests), "OpenDir /nohome");
  EXPECT_EQ(bench.seen.LogBodies(11902)[0],
            "[parameters]; homePath=/nohome; [result]; type=Exception; message=Failed to open home directory.; "
            "[help]; message=Home directory '/' will be used instead.");
}

// --- the end ---------------------------------------------------------------------------------

// Every request is answered exactly once, also those a provider still holds
// when the front end ends the session or aborts it.
TEST(KroRootLifecycle, EndingWithRequestsInFlightAnswersEveryOne) {
  for (bool abort : {false, true}) {
    Bench bench;
    bench.State(1).hold = {KroRequestType::Read, KroRequestType::Write};
    bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                        Mount(u"StrellKroSftp", u"/slow", {{u"MountMode", kAll}})}),
              [&](FrontEnd& fe) {
                fe.Send({fe.Open(1, u"/slow/f", KroOpenFlag::OpenOrCreate, kRead | kWrite)});
                RefPtrConst<QtBytes> h = fe.HandleOf(1);
                for (uint32_t id = 10; id < 20; ++id) fe.Send({fe.Read(id, h), fe.Write(id + 100, h)});
                fe.Send({fe.Open(2, u"/fast", KroOpenFlag::OpenOrCreate, kWrite),
                         fe.Open(3, u"/slow/g", KroOpenFlag::OpenOrCreate, kWrite)});
                if (abort)
                  fe.SendAbort();
                else
                  fe.SendKroEof();
              });
    std::map<uint32_t, int> answers;
    for (const RefPtr<QtKroResponse>& r : bench.seen.responses) ++answers[r->m_id];
    for (auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(answers[1], 1);
    if (!abort) {
      // An orderly end serves every request the front end sent before it.
      for (uint32_t id = 10; id < 20; ++id) {
        EXPECT_EQ(answers[id], 1) << id;
        EXPECT_EQ(answers[id + 100], 1) << id + 100;
      }
      EXPECT_EQ(answers[2], 1);
      EXPECT_EQ(answers[3], 1);
    } else {
      // An abort drops what the root has not read yet; whatever reached
      // the provider is answered all the same.
      size_t held = 0;
      for (const std::string& r : bench.State(1).requests) held += r.rfind("Read", 0) == 0 || r.rfind("Write", 0) == 0;
      size_t answered = 0;
      for (uint32_t id = 10; id < 20; ++id) answered += answers[id] + answers[id + 100];
      EXPECT_EQ(answered, held);
    }
    EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
    EXPECT_TRUE(bench.State(1).destroyed);
  }
}

TEST(KroRootLifecycle, ProviderThatFailsEndsTheSessionWithItsError) {
  Bench bench;
  bench.State(1).script = [](TestProvider&, const QtKroRequest&) -> bool {
    throw StrellComponent::Exit(ErrCls::Strell, 7, u"provider broke");
  };
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/bad", {{u"MountMode", kAll}})}),
            [](FrontEnd& fe) {
              fe.Send({fe.Open(1, u"/bad/x", KroOpenFlag::OpenOrCreate, kWrite)});
              fe.Drain();
            });
  ASSERT_EQ(bench.seen.errors.size(), 1u) << bench.seen.Join();
  EXPECT_EQ(N(bench.seen.errors[0]->m_desc->AsSeq()), "provider broke");
  EXPECT_TRUE(bench.State(0).destroyed);
}

}  // namespace

namespace {

// The real root with the providers this build holds: a Null mount and the
// automatic virtual root above a virtual mount.
TEST(KroRootLifecycle, RealNullAndVirtualProvidersServeTheirMounts) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroNull", u"/null"),
                      Mount(u"StrellKroVirtual", u"/v", {{u"Directory", u"/v/a"}, {u"MountMode", kAll}})}),
            [](FrontEnd& fe) {
              fe.Send({fe.Open(1, u"/null/x", KroOpenFlag::OpenOrCreate, kWrite),
                       fe.Open(2, u"/v/a", KroOpenFlag::OpenOrCreate, kWrite),
                       fe.Open(3, u"/elsewhere", KroOpenFlag::OpenOrCreate, kWrite)});
              EXPECT_EQ(fe.Status(1), 10);  // nothing exists on a Null mount
              EXPECT_EQ(fe.Status(2), 3);   // a virtual directory is no file
              EXPECT_EQ(fe.Status(3), 3);   // "/" is the automatic virtual root
              fe.SendKroEof();
            },
            new StrellKroRoot);
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
  EXPECT_EQ(bench.seen.responses.size(), 3u);
  EXPECT_EQ(bench.seen.LogBodies(11200).size(), 0u);
}

// An event-handler mount that creates its root asks the event helper during
// its own set-up; when a later mount is refused, the helper never starts,
// and the mount's wait for it ends instead of holding the session for ever.
TEST(KroRootLifecycle, ARefusedMountAfterAnEventMountThatCreatesItsRootEndsTheSession) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroEv", u"/e", {{u"Index", u"1"}, {u"RootPath", u"/r"}, {u"CreateRoot", u"yes"}}),
                      Mount(u"", u"/x")}),
            [](FrontEnd&) {}, new StrellKroRoot);
  std::vector<std::string> fails = bench.seen.LogBodies(11200);
  ASSERT_EQ(fails.size(), 1u) << bench.seen.Join();
  EXPECT_NE(fails[0].find("message=ProviderName parameter is missing."), std::string::npos) << fails[0];
  EXPECT_TRUE(bench.seen.responses.empty());
}

}  // namespace

namespace {

// A directory the root presents as empty lives on a handle of the root's
// own: closing it is answered by the root, once; one left open is reported
// closed at the end of the session.
TEST(KroRootLifecycle, EmptyDirectoryHandlesAreClosedByTheRootOrAtTheEnd) {
  Bench bench;
  bench.State(0).dirs = {u"/d", u"/e"};
  std::vector<int64_t> got;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"ReadExist"}, {u"ShowEmptyDir", u"IfNoAccess"}})}),
            [&](FrontEnd& fe) {
              fe.Send({fe.Request(1, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/d"))),
                       fe.Request(2, KroRequestType::OpenDir, new QtKroOpenDir(Str(u"/e")))});
              RefPtrConst<QtBytes> d = fe.HandleOf(1), e = fe.HandleOf(2);
              ASSERT_TRUE(d && e);
              // Root-owned: the prefix is the mount count (1).
              EXPECT_EQ(Hex(d->GetData()).substr(0, 2), "01");
              fe.Send({fe.Close(3, d), fe.Close(4, d)});
              got.push_back(fe.Status(3));
              got.push_back(fe.Status(4));
              fe.SendKroEof();
            });
  EXPECT_EQ(got, (std::vector<int64_t>{0, 9}));
  std::vector<std::string> closed = bench.seen.LogBodies(21000);
  ASSERT_EQ(closed.size(), 2u) << bench.seen.Join();
  EXPECT_EQ(closed[0], "[parameters]; path=/d; type=EmptyDirectory");
  EXPECT_EQ(closed[1], "[parameters]; path=/e; type=EmptyDirectory; how=ByCleanup");
}

}  // namespace

namespace {

// Providers that start before the upload tracker exists reach it all the
// same; what it still holds at the end of the session reaches the front end.
TEST(KroRootLifecycle, UploadNoticesOfEveryProviderReachTheFrontEnd) {
  Bench bench;
  bench.State(0).notifyOnClose = true;
  bench.State(1).notifyOnClose = true;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/late", {{u"MountMode", kAll}, {u"DelayInit", u"Yes"}})}),
            [](FrontEnd& fe) {
              fe.Send({fe.Open(1, u"/a", KroOpenFlag::OpenOrCreate, kWrite),
                       fe.Open(2, u"/late/b", KroOpenFlag::OpenOrCreate, kWrite)});
              RefPtrConst<QtBytes> a = fe.HandleOf(1), b = fe.HandleOf(2);
              fe.Send({fe.Close(3, a), fe.Close(4, b)});
              fe.WaitResponse(3);
              fe.WaitResponse(4);
              fe.SendKroEof();
            });
  size_t uploads = 0;
  for (const std::string& e : bench.seen.events) uploads += e == "upload";
  EXPECT_EQ(uploads, 2u) << bench.seen.Join();
  EXPECT_TRUE(bench.seen.errors.empty());
}

TEST(KroRootLifecycle, TheEndOfRequestsRightBehindTheLastBatchEndsTheRoot) {
  // The front end's last requests (writes, which the provider answers to
  // the front end itself) and the end of its requests arrive together: the
  // root forwards the writes, hands them on and ends, with every one
  // answered. A root that looked for its end before it handed the last
  // batch on would wait for good with nothing left to wake it.
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})}), [&](FrontEnd& fe) {
    fe.Send({fe.Open(1, u"/f", KroOpenFlag::OpenOrCreate, kWrite)});
    RefPtrConst<QtBytes> h = fe.HandleOf(1);
    ASSERT_TRUE(h);
    fe.Send({fe.Write(2, h), fe.Write(3, h)});
    fe.SendKroEof();
  });
  std::map<uint32_t, int> answers;
  for (const RefPtr<QtKroResponse>& r : bench.seen.responses) ++answers[r->m_id];
  EXPECT_EQ(answers[2], 1) << bench.seen.Join();
  EXPECT_EQ(answers[3], 1) << bench.seen.Join();
  EXPECT_TRUE(bench.seen.errors.empty()) << bench.seen.Join();
}

}  // namespace

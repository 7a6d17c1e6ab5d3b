// Root handles: what a forged, foreign, short or closed handle gets, that
// handle values are not reused, and the new-file exception of a drop-box
// mount (a mount that may only create files).
#include <gtest/gtest.h>

#include "fsproto/QtKroTextSeek.h"
#include "tests/vfs/KroRootFixture.h"

using namespace kroroot;

namespace {

// An empty list gives a non-null QtBytes of length zero, which is a different probe from a null
// handle; the tests below use both.
RefPtrConst<QtBytes> Bytes(std::initializer_list<unsigned char> b) {
  RefPtr<QtBytes> q(new QtBytes);
  for (unsigned char c : b) q->GetWritable().push_back(c);
  return q;
}

// The position in the settings gives the mount index, here 0 for "/" and 1 for "/m". With so few
// mounts the index is one byte in front of the provider's own handle, so each probe varies either
// that prefix or the bytes after it.
TEST(KroRootHandles, HandlesTheRootDidNotIssueOrClosedAreInvalid) {
  Bench bench;
  std::vector<std::pair<std::string, int64_t>> got;
  RefPtrConst<QtBytes> first, second;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}}),
                      Mount(u"StrellKroWin", u"/m", {{u"MountMode", kAll}})}),
            [&](FrontEnd& fe) {
              fe.Send({fe.Open(1, u"/m/f", KroOpenFlag::OpenOrCreate, kRead | kWrite)});
              first = fe.HandleOf(1);  // 01 01: mount 1, provider handle 01
              fe.Send({fe.Read(2, first)});
              got.push_back({"valid", fe.Status(2)});
              struct Probe {
                const char* what;
                RefPtrConst<QtBytes> handle;
              } probes[] = {
                  {"unknown provider handle", Bytes({1, 2})},
                  {"another mount's index", Bytes({0, 1})},  // mount 0 issued no such handle
                  {"empty", Bytes({})},
                  {"index past the table", Bytes({5, 1})},
                  {"root-owned prefix", Bytes({2, 1})},
                  {"longer than issued", Bytes({1, 1, 0})},
                  {"null handle", nullptr},
              };
              // WaitResponse returns the first response with a matching id, so no id may repeat
              // within a test. Seven probes with two ids each take 10 to 23, clear of the 1 to 6
              // used around the loop.
              uint32_t id = 10;
              for (const Probe& p : probes) {
                fe.Send({fe.Read(id, p.handle), fe.Write(id + 1, p.handle)});
                got.push_back({std::string(p.what) + " read", fe.Status(id)});
                got.push_back({std::string(p.what) + " write", fe.Status(id + 1)});
                id += 2;
              }
              fe.Send({fe.Close(3, first)});
              got.push_back({"close", fe.Status(3)});
              // The close has been answered before these are sent, so both requests meet a handle
              // that is already gone, not one still being closed.
              fe.Send({fe.Read(4, first), fe.Close(5, first)});
              got.push_back({"read after close", fe.Status(4)});
              got.push_back({"second close", fe.Status(5)});
              // The file is still there, since the test provider's close drops only the handle
              // entry and leaves the name in files.
              fe.Send({fe.Open(6, u"/m/f", KroOpenFlag::OpenExisting, kRead)});
              second = fe.HandleOf(6);
              // The end of requests lets the root finish. After the body returns, FrontEnd::Run
              // drains whatever still comes back until the root has ended.
              fe.SendKroEof();
            });
  ASSERT_GE(got.size(), 2u);
  // Status gives -1 for a response that carries no status, but also when the root ended first. The
  // "Read 01" in the provider's list below shows that the read really went through.
  EXPECT_EQ(got[0].second, -1);  // data
  for (size_t i = 1; i < got.size(); ++i) {
    if (got[i].first == "close")
      EXPECT_EQ(got[i].second, 0);
    else
      EXPECT_EQ(got[i].second, 9) << got[i].first;
  }
  // Only the valid requests reached the provider; a new open never gets a
  // handle value that was given out before.
  EXPECT_EQ(Join(bench.State(1).requests), "Open /f 3 0 | Read 01 | Close 01 | Open /f 2 0");
  // The probe 00 01 names mount 0, whose test provider would itself answer 9 for an unknown
  // handle. The status therefore can't tell who refused it; the empty list shows that the root
  // did.
  EXPECT_TRUE(bench.State(0).requests.empty());
  ASSERT_TRUE(second);
  // Prefix 01 for the mount, then 02, the provider's next handle; 01 is not issued again although
  // it was closed.
  EXPECT_EQ(Hex(second->GetData()), "0102");
  // A handle the root knows names its mount in the failure record; one it
  // cannot decode has an empty parameters group.
  std::vector<std::string> reads = bench.seen.LogBodies(22200);
  // Failed reads are recorded in the order of the probes: reads[0] is 01 02, whose prefix names
  // mount 1, and reads[2] is the empty handle, which has no index to decode.
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[0],
            "[parameters]; statusCode=InvalidHandle; [handler]; moduleName=StrellKroTest; mountPath=/m; [result]; "
            "type=Exception; message=The handle is invalid.");
  EXPECT_EQ(reads[2], "[parameters]; statusCode=InvalidHandle; [result]; type=Exception; message=The handle is invalid.");
}

TEST(KroRootHandles, TextSeekNeedsATextModeHandle) {
  Bench bench;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})}), [](FrontEnd& fe) {
    fe.Send({fe.Open(1, u"/plain", KroOpenFlag::OpenOrCreate, kRead),
             fe.Open(2, u"/text", KroOpenFlag::OpenOrCreate | KroOpenFlag::TextMode, kRead)});
    RefPtrConst<QtBytes> plain = fe.HandleOf(1), text = fe.HandleOf(2);
    fe.Send({fe.Request(3, KroRequestType::TextSeek, new QtKroTextSeek(plain, 5)),
             fe.Request(4, KroRequestType::TextSeek, new QtKroTextSeek(text, 5))});
    // The test provider answers 0 to a TextSeek without looking at the handle, so a 9 can only
    // come from the root's own check.
    EXPECT_EQ(fe.Status(3), 9);
    EXPECT_EQ(fe.Status(4), 0);
    fe.SendKroEof();
  });
  // Both opens were awaited before the seeks were sent, so they fill responses 0 and 1. Index 2
  // counts on the root's refusal of seek 3 arriving before the provider's answer to seek 4.
  const QtKroStatus* s = bench.seen.responses[2]->m_content.DynCast<QtKroStatus>();
  ASSERT_TRUE(s);
  EXPECT_EQ(N(s->m_errorMessage->AsSeq()), "The handle is invalid; a text-mode file handle is requred.");
  // The last number is the flags without the low three disposition bits: 32 is the text-mode flag,
  // which the root passes on to the provider.
  EXPECT_EQ(Join(bench.State(0).requests), "Open /plain 3 0 | Open /text 3 32 | TextSeek");
}

// A drop box: the mount lets a client create files and use them for a
// minute after their last use, and nothing else.
TEST(KroRootHandles, DropBoxTakesUploadsAndRefusesEverythingElse) {
  Bench bench;
  // Put straight into the provider's table, so the root never saw this file being created and
  // can't count it as a new upload.
  bench.State(0).files.insert(u"/other.txt");
  std::vector<std::pair<std::string, int64_t>> got;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"ReadWriteDeleteNew"}})}), [&](FrontEnd& fe) {
    // Waits for each answer before the next request goes out, which keeps the results in order.
    // Data is recorded as -1, as in "read again" below.
    auto step = [&](const char* what, uint32_t id, RefPtr<QtKroRequest> r) {
      fe.Send({r});
      got.push_back({what, fe.Status(id)});
    };
    // Upload: the create is tried as a create of a new file.
    fe.Send({fe.Open(1, u"/up.txt", KroOpenFlag::CreateTruncate, kWrite)});
    RefPtrConst<QtBytes> up = fe.HandleOf(1);
    ASSERT_TRUE(up);
    step("write upload", 2, fe.Write(2, up));
    step("close upload", 3, fe.Close(3, up));
    // Within the minute: open again, read, close.
    bench.clock += 59000;
    // The clock is at 1059000, 59 seconds after the first close at 1000000, so the open passes
    // although the mount lacks ReadExist.
    fe.Send({fe.Open(4, u"/up.txt", KroOpenFlag::OpenExisting, kRead)});
    RefPtrConst<QtBytes> again = fe.HandleOf(4);
    ASSERT_TRUE(again);
    step("read again", 5, fe.Read(5, again));
    step("close again", 6, fe.Close(6, again));
    // Existing files of others: not to be read, not to be overwritten.
    step("read other", 7, fe.Open(7, u"/other.txt", KroOpenFlag::OpenExisting, kRead));
    // The provider gets this as a create of a new file, finds the name taken and answers 11; the
    // client sees 3, permission denied, instead.
    step("overwrite other", 8, fe.Open(8, u"/other.txt", KroOpenFlag::CreateTruncate, kWrite));
    // A minute after the last use the upload is like any other file.
    bench.clock += 60001;
    // The clock is now 1119001, which is 60001 ms after the last use at 1059000, just past the
    // limit.
    step("read expired", 9, fe.Open(9, u"/up.txt", KroOpenFlag::OpenExisting, kRead));
    fe.SendKroEof();
  });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"write upload", 0},
                                                                {"close upload", 0},
                                                                {"read again", -1},
                                                                {"close again", 0},
                                                                {"read other", 3},
                                                                {"overwrite other", 3},
                                                                {"read expired", 3}}));
  // The refused reads of /other.txt and /up.txt leave no line, as the root stops them itself. The
  // refused overwrite does leave one, because only the provider can tell that the file exists. Its
  // disposition arrives as 0, create new, not as the client's CreateTruncate.
  EXPECT_EQ(Join(bench.State(0).requests),
            "Open /up.txt 0 0 | Write 01 | Close 01 | Open /up.txt 2 0 | Read 02 | Close 02 | Open /other.txt 0 0");
  std::vector<std::string> fails = bench.seen.LogBodies(20200);
  ASSERT_EQ(fails.size(), 3u);
  EXPECT_NE(fails[0].find("message=The handler lacks read existing permission."), std::string::npos) << fails[0];
  // The record shows the flags the client sent, not the changed disposition that went to the
  // provider.
  EXPECT_NE(fails[1].find("path=/other.txt; openFlags=CreateTruncate"), std::string::npos) << fails[1];
  EXPECT_NE(fails[1].find("message=The handler lacks write existing permission."), std::string::npos) << fails[1];
  EXPECT_NE(fails[2].find("message=The handler lacks read existing permission."), std::string::npos) << fails[2];
}

TEST(KroRootHandles, ReadAndWriteNeedTheMountsPermission) {
  Bench bench;
  bench.State(0).files.insert(u"/f");
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"List,ReadExist"}})}), [](FrontEnd& fe) {
    fe.Send({fe.Open(1, u"/f", KroOpenFlag::OpenExisting, kRead)});
    RefPtrConst<QtBytes> h = fe.HandleOf(1);
    // The provider would answer 0 to a write on any open handle, so the 3 expected below must come
    // from the root's check of the mount mode.
    fe.Send({fe.Read(2, h), fe.Write(3, h)});
    EXPECT_EQ(fe.Status(2), -1);
    EXPECT_EQ(fe.Status(3), 3);
    fe.SendKroEof();
  });
  EXPECT_EQ(Join(bench.State(0).requests), "Open /f 2 0 | Read 01");
  EXPECT_EQ(bench.seen.LogBodies(23200)[0],
            "[parameters]; statusCode=PermissionDenied; [handler]; moduleName=StrellKroTest; mountPath=/; [result]; "
            "type=Exception; message=The handler lacks write existing permission.");
}

}  // namespace

namespace {

// With more than 255 mounts the index takes two bytes: handles cut at the
// wrong place never reach a provider.
TEST(KroRootHandles, TwoByteIndexRefusesHandlesOfTheWrongWidth) {
  Bench bench;
  // Built by hand because Settings takes an initializer list, which a loop can't fill.
  RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
  std::vector<std::u16string> paths;
  nested->Add(RefPtrConst<QtNameValueTree>(Mount(u"StrellKroWin", u"/", {{u"MountMode", kAll}})));
  // With "/" at index 0 this makes 257 mounts, indexes 0 to 256, and /m200 gets index 200.
  for (int i = 1; i <= 256; ++i) {
    std::string p = "/m" + std::to_string(i);
    paths.emplace_back(p.begin(), p.end());
  }
  // A separate loop, so that paths no longer grows: a reallocation would move the strings whose
  // c_str() goes to Mount.
  for (const std::u16string& p : paths)
    nested->Add(RefPtrConst<QtNameValueTree>(
        Mount(u"StrellKroWin", p.c_str(), {{u"MountMode", kAll}, {u"DelayInit", u"Yes"}})));
  RefPtr<QtNameValueTree> settings = Node(u"KroRoot", nullptr, nested);
  std::vector<int64_t> got;
  RefPtrConst<QtBytes> h;
  bench.Run(settings, [&](FrontEnd& fe) {
    fe.Send({fe.Open(1, u"/m200/f", KroOpenFlag::OpenOrCreate, kRead)});
    h = fe.HandleOf(1);
    uint32_t id = 10;
    // The index is read low byte first. c8 is too short; c8 01 is 456 and 01 01 is 257, both past
    // the table; 00 01 is mount 256 with no provider handle after it; c8 00 02 was never issued,
    // and c8 00 01 00 is a byte too long. Read with a one-byte index, c8 01 would wrongly match
    // mount 200's handle 01.
    for (RefPtrConst<QtBytes> probe : {Bytes({0xc8}), Bytes({0xc8, 0x01}), Bytes({0xc8, 0x00, 0x02}),
                                       Bytes({0x01, 0x01, 0x01}), Bytes({0x00, 0x01}), Bytes({0x01, 0x01}),
                                       Bytes({0xc8, 0x00, 0x01, 0x00})}) {
      fe.Send({fe.Read(id, probe)});
      got.push_back(fe.Status(id++));
    }
    // The genuine handle must still work after the refused probes; its data is the final -1.
    fe.Send({fe.Read(2, h)});
    got.push_back(fe.Status(2));
    fe.SendKroEof();
  });
  ASSERT_TRUE(h);
  // Index 200 as c8 00, then the provider's handle 01.
  EXPECT_EQ(Hex(h->GetData()), "c80001");
  EXPECT_EQ(got, (std::vector<int64_t>{9, 9, 9, 9, 9, 9, 9, -1}));
  EXPECT_EQ(Join(bench.State(200).requests), "Open /f 3 0 | Read 01");
  EXPECT_TRUE(bench.State(0).requests.empty());
  // A one-byte reading of 01 01 would have sent a request to mount 1 and started its delayed
  // provider. If no provider was created, State makes a fresh entry here with started false.
  EXPECT_FALSE(bench.State(1).started);
}

// A request without a log port gets its answer and no record, also where
// the root holds the provider's records back.
TEST(KroRootHandles, RequestWithoutLogPortGetsNoRecords) {
  Bench bench;
  bench.State(0).logBeforeAnswer = true;
  bench.Run(Settings({Mount(u"StrellKroWin", u"/", {{u"MountMode", u"List,ReadExist,WriteExist,DeleteExist"}})}),
            [](FrontEnd& fe) {
              fe.Send({fe.Request(1, KroRequestType::Open,
                                  new QtKroOpen(Str(u"/new"), kWrite, KroOpenFlag::OpenOrCreate, nullptr), false),
                       fe.Request(2, KroRequestType::Open,
                                  new QtKroOpen(Str(u"/x"), kWrite, KroOpenFlag::CreateNew, nullptr), false)});
              // The mount can't create files, so OpenOrCreate goes to the provider as disposition
              // 2, open existing. The provider finds no /new and answers 2, which the client sees
              // as 3.
              EXPECT_EQ(fe.Status(1), 3);
              EXPECT_EQ(fe.Status(2), 3);
              fe.SendKroEof();
            });
  // Response 2 comes first because the root refuses CreateNew at once, while request 1 has to wait
  // for the provider. Neither the provider's log nor a 20200 open failure appears.
  EXPECT_EQ(bench.seen.Join(), "log 11901 | log 11000 | resp 2 101 3 | resp 1 101 3");
  EXPECT_EQ(Join(bench.State(0).requests), "Open /new 2 0");
}

}  // namespace

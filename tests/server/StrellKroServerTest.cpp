// The front end under a real controller, with stand-ins for the pipes and
// the root: replies in request order whatever order the root answers in,
// the limits on work in flight, the file-system mode's refusals, the end of
// a session, and the relaying of logs and uploads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroLog.h"
#include "tests/server/KroServerGraph.h"
#include "vfs/KroLogPort.h"

using namespace kroserver;

namespace {

std::vector<uint32_t> Range(uint32_t from, uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

std::string Packets(const std::vector<uint32_t>& ids, bool read = false) {
  std::string s;
  for (uint32_t id : ids) s += KroPacket(read ? ReadRequest(id, 0x8000) : StatRequest(id));
  return s;
}

Script KroScript(std::vector<std::string> input) {
  Script s;
  s.ctrl.push_back(KroSelection());
  s.input = std::move(input);
  return s;
}

// Splits bytes into pieces of at most n bytes, cutting packets apart.
std::vector<std::string> Pieces(const std::string& s, size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < s.size(); i += n) v.push_back(s.substr(i, n));
  return v;
}

}  // namespace

// 64 reads in flight, answered in reverse order by the root, leave in the
// order of the requests; the session then ends with the client's end of
// data, the root's end and the end of the standard-error stream.
TEST(StrellKroServer, RepliesLeaveInRequestOrderWith64InFlight) {
  Script s = KroScript(Pieces(Packets(Range(1, 64), true), 700));
  s.holdUntil = 64;
  const Record r = RunSession(s);
  EXPECT_EQ(r.responseIds, Range(1, 64));
  EXPECT_EQ(r.largestHold, 64u);  // all 64 were in flight at once
  ASSERT_EQ(r.responses.size(), 64u);
  EXPECT_EQ(r.responses[5]->m_type, KroResponseType::Data);
  ASSERT_EQ(r.stdOutEvents, (std::vector<std::string>{"StdEof", "Eof"}));
  EXPECT_TRUE(r.stdOut.empty());
  EXPECT_EQ(r.rootEvents.front(), "init");
  EXPECT_EQ(r.Count(r.rootEvents, "kroeof"), 1);
  ASSERT_FALSE(r.stdErrEvents.empty());
  EXPECT_EQ(r.stdErrEvents.back(), "eof");
  ASSERT_TRUE(r.init);
  EXPECT_TRUE(r.init->m_outLog);
  EXPECT_TRUE(r.init->m_root);
}

// A request whose id is still outstanding waits until that request has
// been answered, and so does everything after it.
TEST(StrellKroServer, RepeatedIdWaitsForItsPredecessor) {
  Script s = KroScript({Packets({7, 8, 7, 9})});
  s.holdUntil = 2;
  const Record r = RunSession(s);
  EXPECT_EQ(r.responseIds, (std::vector<uint32_t>{7, 8, 7, 9}));
  const int secondSeven = [&] {
    int seen = 0;
    for (size_t i = 0; i < r.rootEvents.size(); ++i)
      if (r.rootEvents[i] == "recv 7" && ++seen == 2) return static_cast<int>(i);
    return -1;
  }();
  ASSERT_GT(secondSeven, 0);
  EXPECT_LT(r.IndexOf("send 7"), secondSeven);
  EXPECT_LT(secondSeven, r.IndexOf("recv 9"));
}

// At most 1000 requests are in flight; the rest wait in the client's pipe.
TEST(StrellKroServer, AtMostAThousandOutstanding) {
  Script s = KroScript(Pieces(Packets(Range(1, 1500)), 4096));
  s.holdUntil = 1000000;  // the root answers only when no more requests come
  const Record r = RunSession(s);
  EXPECT_EQ(r.largestHold, 1000u);
  EXPECT_EQ(r.responseIds, Range(1, 1500));
}

// A read asking for 256 MiB weighs 8 MiB: nothing else is dispatched until
// it has been answered.
TEST(StrellKroServer, HeavyReadBlocksFurtherDispatch) {
  std::string in = KroPacket(ReadRequest(1, 0x10000000)) + Packets({2, 3});
  Script s = KroScript({in});
  s.holdUntil = 3;
  const Record r = RunSession(s);
  EXPECT_LT(r.IndexOf("send 1"), r.IndexOf("recv 2"));
  EXPECT_EQ(r.responseIds, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(StrellKroServer, RequestWeight) {
  const uint64_t cap = StrellKroServer::kMaxWeightedLength;
  auto weightOf = [](const RefPtr<QtKroPlainRequest>& p) {
    QtKroRequest r;
    r.m_id = p->m_id;
    r.m_type = p->m_type;
    r.m_content = p->m_content;
    return StrellKroServer::RequestWeight(r) - r.Footprint();
  };
  EXPECT_EQ(weightOf(ReadRequest(1, 0x10000000)), cap);
  EXPECT_EQ(weightOf(ReadRequest(1, 4096)), 4096u);
  EXPECT_EQ(weightOf(StatRequest(1)), 0u);
  RefPtr<QtKroDataCopy> copy(new QtKroDataCopy());
  copy->m_readLength = 5;
  RefPtr<QtKroPlainRequest> p(new QtKroPlainRequest());
  p->m_type = KroRequestType::DataCopy;
  p->m_content = copy;
  EXPECT_EQ(weightOf(p), 5u);
  RefPtr<QtKroCheckFileName> check(new QtKroCheckFileName());
  check->m_length = ~uint64_t(0);
  p->m_type = KroRequestType::CheckFileName;
  p->m_content = check;
  EXPECT_EQ(weightOf(p), cap);
}

// The client's standard input closes without an end-of-data message: the
// session still ends once everything is answered; a trailing incomplete
// packet is dropped without a reply.
TEST(StrellKroServer, ClosedInputEndsAfterLastReply) {
  const std::string tail = KroPacket(StatRequest(9)).substr(0, 20);
  Script s = KroScript({Packets({1, 2, 3}) + tail});
  s.inputEnd = InputEnd::StreamClosed;
  s.holdUntil = 3;
  const Record r = RunSession(s);
  EXPECT_EQ(r.responseIds, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(r.stdOutEvents, (std::vector<std::string>{"StdEof", "Eof"}));
  EXPECT_EQ(r.IndexOf("recv 9"), -1);
}

// Requests of a peer are never the process's own, whatever the wire says;
// a second selection message is never read.
TEST(StrellKroServer, PeerRequestsAreNeverInternal) {
  RefPtr<QtKroPlainRequest> req = StatRequest(4);
  req->m_internal = true;
  Script s = KroScript({KroPacket(req)});
  s.ctrl.push_back(RefPtr<QtSubsysSftp>(new QtSubsysSftp()));
  const Record r = RunSession(s);
  ASSERT_EQ(r.internalFlags.size(), 1u);
  EXPECT_FALSE(r.internalFlags[0]);
  EXPECT_EQ(r.responseIds, std::vector<uint32_t>{4});
}

// Packets the file-system mode refuses end the session with one log record
// and no reply: nothing after them is read, no further reply leaves and the
// client's end of data is not sent.
TEST(StrellKroServer, RefusedPacketsEndTheInput) {
  std::string tooBig;
  PutWord(tooBig, 0x2000001);
  RefPtr<QtKroPlainRequest> internal = StatRequest(5);
  internal->m_type = KroRequestType::PosixPerm;
  RefPtr<QtKroPlainRequest> mismatched = StatRequest(6);
  mismatched->m_type = KroRequestType::Read;
  struct Case {
    std::string packet;
    uint32_t code;
    std::string text;
  } cases[] = {
      {tooBig, 266578, "Packet size is too big."},
      {KroPacket(internal), 266579, "packetType=9001;result;type=Exception;message=Unexpected KRO packet;"},
      {KroPacket(mismatched), 266579, "message=Invalid KRO packet;"},
      {KroPacket(StatRequest(7), "QtKroNoSuchClass"), 266578, "KroDecoder::Decode() failed, call stack:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Script s = KroScript({Packets({1}) + c.packet + Packets({2})});
    s.inputEnd = InputEnd::StdEofStayOpen;
    const Record r = RunSession(s);
    EXPECT_TRUE(r.responseIds.empty());
    EXPECT_EQ(r.stdOutEvents, std::vector<std::string>{"Eof"});
    const QtSubsysLog* log = r.LogWithCode(c.code);
    ASSERT_NE(log, nullptr);
    EXPECT_NE(LogText(*log).find(c.text), std::string::npos) << LogText(*log);
    EXPECT_EQ(r.IndexOf("recv 2"), -1);
  }
}

// A response the front end did not ask for ends the session with a record.
TEST(StrellKroServer, UnmatchedResponseEndsTheLoop) {
  Script s = KroScript({Packets({1, 2})});
  s.inputEnd = InputEnd::StdEofStayOpen;
  s.holdUntil = 2;
  s.hook = [](TestRoot& root, const RefPtr<QtKroRequest>& r) {
    if (r->m_id != 2) return;
    RefPtr<QtKroResponse> bogus(new QtKroResponse());
    bogus->m_id = 77;
    bogus->m_type = KroResponseType::Status;
    bogus->m_content = new QtKroStatus();
    root.SendResponse(r, bogus);
  };
  const Record r = RunSession(s);
  const QtSubsysLog* log = r.LogWithCode(266580);
  ASSERT_NE(log, nullptr);
  EXPECT_NE(LogText(*log).find("KRO response with ID 77, type Status does not match an outstanding request. "
                               "Front outstanding request ID: 1"),
            std::string::npos)
      << LogText(*log);
  EXPECT_TRUE(r.responseIds.empty());
  EXPECT_EQ(r.stdOutEvents, std::vector<std::string>{"Eof"});
}

// Upload notices and log records of the file system reach the server, an
// upload before a log record that waited with it.
TEST(StrellKroServer, RelaysUploadsAndLogs) {
  Script s = KroScript({Packets({1})});
  s.hook = [](TestRoot& root, const RefPtr<QtKroRequest>& r) {
    RefPtr<QtKroLog> log(new QtKroLog());
    log->m_code = static_cast<KroLogCode>(20200);
    log->m_data = new QtBytes();
    root.PutQuantum(r->m_outLog.GetRef(), log);
    RefPtr<QtKroUpload> up(new QtKroUpload());
    up->m_bytesWritten = 12;
    up->m_mountPath = new QtStr(u"/m");
    root.PutQuantum(root.m_outUpload, up);
  };
  const Record r = RunSession(s);
  ASSERT_EQ(r.uploads.size(), 1u);
  EXPECT_EQ(r.uploads[0]->m_bytesWritten, 12u);
  EXPECT_EQ(Narrow(r.uploads[0]->m_mountPath->AsSeq()), "/m");
  const QtSubsysLog* log = r.LogWithCode(370478);
  ASSERT_NE(log, nullptr);
  auto upload = std::find(r.stdErrEvents.begin(), r.stdErrEvents.end(), "upload");
  auto logged = std::find(r.stdErrEvents.begin(), r.stdErrEvents.end(), "log 370478");
  EXPECT_LT(upload, logged);
}

// Records are handed on in groups while requests keep coming, but none
// waits for the session's end: a client that goes idle after its requests
// still has their records and upload notices sent (the control pipe here
// ends only once they have arrived, or after a minute), in the order
// the root produced them, across more records than one group holds.
TEST(StrellKroServer, HeldRecordsGoOutInOrderWhileTheClientIsIdle) {
  const uint32_t kRequests = 150;
  Script s = KroScript({Packets(Range(1, kRequests))});
  s.inputEnd = InputEnd::StaysOpen;
  s.hook = [](TestRoot& root, const RefPtr<QtKroRequest>& r) {
    RefPtr<QtKroUpload> up(new QtKroUpload());
    up->m_bytesWritten = r->m_id;
    root.PutQuantum(root.m_outUpload, up);
    RefPtr<QtKroLog> log(new QtKroLog());
    log->m_code = static_cast<KroLogCode>(20200);
    RefPtr<QtBytes> data(new QtBytes());
    data->GetWritable().assign(reinterpret_cast<const unsigned char*>(&r->m_id), sizeof r->m_id);
    log->m_data = data;
    root.PutQuantum(r->m_outLog.GetRef(), log);
  };
  bool arrivedInTime = false;
  const auto start = std::chrono::steady_clock::now();
  s.ctrlEnds = true;
  s.ctrlEndWhen = [&](const Record& r) {
    const auto logged = std::count_if(r.logs.begin(), r.logs.end(),
                                      [](const RefPtr<QtSubsysLog>& l) { return l->m_code == 370478; });
    if (logged >= kRequests && r.uploads.size() >= kRequests && r.responseIds.size() >= kRequests) {
      arrivedInTime = true;
      return true;
    }
    return std::chrono::steady_clock::now() - start > std::chrono::seconds(60);
  };
  const Record r = RunSession(s);
  EXPECT_TRUE(arrivedInTime);
  std::vector<uint32_t> logged, uploaded;
  for (const RefPtr<QtSubsysLog>& l : r.logs) {
    if (l->m_code != 370478 || !l->m_data || l->m_data->GetData().size() != sizeof(uint32_t)) continue;
    uint32_t id = 0;
    std::memcpy(&id, l->m_data->GetData().data(), sizeof id);
    logged.push_back(id);
  }
  for (const RefPtr<QtSubsysUpload>& u : r.uploads) uploaded.push_back(static_cast<uint32_t>(u->m_bytesWritten));
  EXPECT_EQ(logged, Range(1, kRequests));
  EXPECT_EQ(uploaded, Range(1, kRequests));
  // Each request's upload notice goes out before its record.
  std::vector<size_t> uploadAt, logAt;
  for (size_t i = 0; i < r.stdErrEvents.size(); ++i) {
    if (r.stdErrEvents[i] == "upload") uploadAt.push_back(i);
    if (r.stdErrEvents[i] == "log 370478") logAt.push_back(i);
  }
  ASSERT_EQ(uploadAt.size(), kRequests);
  ASSERT_EQ(logAt.size(), kRequests);
  for (uint32_t i = 0; i < kRequests; ++i) EXPECT_LT(uploadAt[i], logAt[i]) << i;
}

// The server's log level in the environment: records it would drop are
// never sent; errors always are, and without the variable everything is.
TEST(StrellKroServer, SendsOnlyTheRecordsTheServerKeeps) {
  struct Case {
    const char* level;  // null: no variable
    std::vector<std::string> sent;
  };
  // 11200 an initialisation failure (270286), 20200 a failed open
  // (370478), 20000 an open (470290); 24200 a failed STAT and 24000 a
  // successful one share 370298, but only the failure is a session's
  // business.
  const Case cases[] = {
      {nullptr, {"log 270286", "log 370478", "log 470290", "log 370298", "log 370298"}},
      {"operations", {"log 270286", "log 370478", "log 470290", "log 370298", "log 370298"}},
      {"sessions", {"log 270286", "log 370478", "log 370298"}},
      {"errors", {"log 270286"}},
  };
  for (const Case& c : cases) {
    if (c.level)
      setenv("KROSERVER_LOG_LEVEL", c.level, 1);
    else
      unsetenv("KROSERVER_LOG_LEVEL");
    Script s = KroScript({Packets({1})});
    s.hook = [](TestRoot& root, const RefPtr<QtKroRequest>& r) {
      for (uint32_t code : {11200u, 20200u, 20000u, 24200u, 24000u}) {
        RefPtr<QtKroLog> log(new QtKroLog());
        log->m_code = static_cast<KroLogCode>(code);
        log->m_data = new QtBytes();
        root.PutQuantum(r->m_outLog.GetRef(), log);
      }
    };
    const Record r = RunSession(s);
    std::vector<std::string> sent;
    for (const std::string& e : r.stdErrEvents)
      if (e == "log 270286" || e == "log 370478" || e == "log 470290" || e == "log 370298") sent.push_back(e);
    EXPECT_EQ(sent, c.sent) << (c.level ? c.level : "no variable");
  }
  unsetenv("KROSERVER_LOG_LEVEL");
}

// The control pipe ends while the session runs: requests are still served
// and the root hears of the control end exactly once.
TEST(StrellKroServer, ControlEndReachesTheRootOnce) {
  Script s = KroScript({Packets({1, 2})});
  s.ctrlEnds = true;
  s.ctrlEndWhen = [](const Record& r) { return r.IndexOf("recv 2") >= 0; };
  s.holdUntil = 2;
  const Record r = RunSession(s);
  EXPECT_EQ(r.responseIds, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r.Count(r.rootEvents, "eof"), 1);
}

// The control pipe ends (the server dropped the session) while 1000
// requests are outstanding and 500 more wait in the client's pipe: the
// outstanding ones are answered, nothing more is taken, and the session
// ends with the last answer, without the client's end of data.
TEST(StrellKroServer, ControlEndServesOnlyWhatIsOutstanding) {
  Script s = KroScript(Pieces(Packets(Range(1, 1500)), 4096));
  s.ctrlEnds = true;
  s.ctrlEndWhen = [](const Record& r) { return r.IndexOf("recv 1000") >= 0; };
  s.holdUntil = 1000000;  // answers leave after a quiet spell, once the control end has come
  const auto start = std::chrono::steady_clock::now();
  const Record r = RunSession(s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.responseIds, Range(1, 1000));
  EXPECT_EQ(r.IndexOf("recv 1001"), -1);
  EXPECT_EQ(std::count(r.stdOutEvents.begin(), r.stdOutEvents.end(), "StdEof"), 0);
  EXPECT_EQ(r.Count(r.rootEvents, "kroeof"), 1);
  // Not the 30 s grace, which is for answers still to come.
  EXPECT_LT(seconds, StrellKroServer::kCtrlEndGraceMs / 1000.0 / 2);
}

// The control pipe ends while a request is still unanswered: the session
// goes on for the grace period (30 s, a constant of the front end with no
// clock to drive it), then ends without that reply. Disabled in the quick
// runs; ctest runs it on its own under the label "long".
TEST(StrellKroServer, DISABLED_GraceAfterControlEndIsThirtySeconds) {
  Script s = KroScript({Packets({1, 2})});
  s.ctrlEnds = true;
  s.ctrlEndWhen = [](const Record& r) { return r.IndexOf("recv 2") >= 0; };
  s.neverAnswer = {2};
  const auto start = std::chrono::steady_clock::now();
  const Record r = RunSession(s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.responseIds, (std::vector<uint32_t>{1}));
  EXPECT_EQ(r.Count(r.rootEvents, "eof"), 1);
  EXPECT_EQ(r.Count(r.rootEvents, "kroeof"), 1);
  EXPECT_GE(seconds, StrellKroServer::kCtrlEndGraceMs / 1000.0 - 0.05);
  EXPECT_LT(seconds, StrellKroServer::kCtrlEndGraceMs / 1000.0 + 10);
}

// The pipes end before any selection: no root, nothing for the client.
TEST(StrellKroServer, NoSelectionNoRoot) {
  Script s;
  s.ctrlEnds = true;
  s.inputEnd = InputEnd::StreamClosed;
  const Record r = RunSession(s);
  EXPECT_FALSE(r.rootCreated);
  EXPECT_EQ(r.stdOutEvents, std::vector<std::string>{"Eof"});
  EXPECT_EQ(r.stdErrEvents, std::vector<std::string>{"eof"});
}

TEST(StrellKroServer, LogCodesToEventIds) {
  ServiceLog withStat;
  withStat.AddStr(u"how", u"WithStat", 0);
  datavect<unsigned char> withStatBytes;
  withStat.Encode(withStatBytes);
  ServiceLog otherCase;
  otherCase.AddStr(u"how", u"withstat", 0);
  datavect<unsigned char> otherCaseBytes;
  otherCase.Encode(otherCaseBytes);
  // As the provider writes it: the module's heading first, the request's
  // parameters after it.
  ServiceLog provider;
  provider.AddGroup(u"kro", 0).AddStr(u"moduleName", u"StrellKroWin", 0).AddNum(u"code", 31000, 0);
  provider.AddGroup(u"parameters", 0).AddStr(u"path", u"C:\\d", 0).AddNum(u"controlByte", 3, 0);
  provider.AddStr(u"how", u"WithStat", 0).EndGroup().EndGroup();
  datavect<unsigned char> providerBytes;
  provider.Encode(providerBytes);
  ServiceLog noStat;
  noStat.AddGroup(u"kro", 0).AddGroup(u"parameters", 0).AddStr(u"path", u"WithStat", 0).EndGroup().EndGroup();
  datavect<unsigned char> noStatBytes;
  noStat.Encode(noStatBytes);
  const SeqPtr<unsigned char> pw(providerBytes.data(), providerBytes.size());
  const SeqPtr<unsigned char> ns(noStatBytes.data(), noStatBytes.size());
  const SeqPtr<unsigned char> ws(withStatBytes.data(), withStatBytes.size());
  const SeqPtr<unsigned char> oc(otherCaseBytes.data(), otherCaseBytes.size());
  const unsigned char junk[] = {1, 2, 3};
  struct Case {
    bool internal;
    uint32_t code;
    SeqPtr<unsigned char> data;
    uint32_t event;
    uint32_t suppressTo;
  } cases[] = {
      {false, 20000, {}, 470290, 0},      {false, 20200, {}, 370478, 0},      {false, 20600, {}, 470290, 0},
      {true, 20200, {}, 570291, 0},       {false, 24000, {}, 370298, 0},      {false, 24200, {}, 370298, 0},
      {false, 24600, {}, 470299, 0},      {false, 31000, ws, 370317, 0},      {false, 31000, oc, 470318, 0},
      {false, 31000, {junk, 3}, 470318, 0}, {false, 31200, {}, 370317, 0},   {true, 31000, ws, 570319, 0},
      {false, 11250, {}, 270286, 370827}, {false, 11000, {}, 470287, 0},      {false, 11650, {}, 470287, 0},
      {true, 92200, {}, 570924, 0},       {true, 92600, {}, 570924, 0},       {false, 92200, {}, 270927, 370926},
      {false, 90200, {}, 270289, 370828}, {false, 90000, {}, 370348, 0},      {false, 10200, {}, 270289, 370828},
      {false, 46300, {}, 270930, 370931}, {true, 43000, {}, 570376, 0},       {false, 44100, {}, 470473, 0},
      {false, 31000, pw, 370317, 0},      {false, 31000, ns, 470318, 0},
  };
  for (const Case& c : cases) {
    const SubsysEventIds ids = KroLogCodeToEventId(c.internal, c.code, c.data);
    EXPECT_EQ(ids.code, c.event) << c.code << (c.internal ? " internal" : "");
    EXPECT_EQ(ids.suppressTo, c.suppressTo) << c.code;
  }
}

// Records left out before they are built are exactly those the server would
// drop: every record it keeps may still be built, at every level.
TEST(StrellKroServer, RecordsLeftOutEarlyAreOnlyThoseTheServerDrops) {
  ServiceLog withStat;
  withStat.AddStr(u"how", u"WithStat", 0);
  datavect<unsigned char> withStatBytes;
  withStat.Encode(withStatBytes);
  const SeqPtr<unsigned char> datas[] = {{}, {withStatBytes.data(), withStatBytes.size()}};
  const SubsysLogLevel levels[] = {SubsysLogLevel::Errors, SubsysLogLevel::Sessions, SubsysLogLevel::Operations};
  uint64_t leftOut = 0;
  for (uint32_t band = 10000; band <= 93000; band += 1000)
    for (uint32_t detail : {0u, 100u, 199u, 200u, 250u, 599u, 600u, 904u, 999u})
      for (bool internal : {false, true})
        for (SubsysLogLevel level : levels) {
          const uint32_t code = band + detail;
          const bool mayBeKept = KroLogMayBeKept(internal, code, level);
          for (const SeqPtr<unsigned char>& data : datas) {
            const bool kept = LevelOfSubsysEvent(KroLogCodeToEventId(internal, code, data).code, code) <= level;
            EXPECT_TRUE(mayBeKept || !kept) << code << (internal ? " internal" : "") << " level "
                                            << static_cast<uint32_t>(level);
          }
          if (!mayBeKept) ++leftOut;
        }
  EXPECT_GT(leftOut, 0u);
  // What a STAT costs at each level: its result (24000) and the root's
  // path record (24904) go only with every operation; a failure and a
  // finished transfer stay with the sessions.
  struct Case {
    bool internal;
    uint32_t code;
    SubsysLogLevel level;
    bool wanted;
  } cases[] = {
      {false, 24000, SubsysLogLevel::Sessions, false},  {false, 24904, SubsysLogLevel::Sessions, false},
      {false, 24000, SubsysLogLevel::Operations, true}, {false, 24200, SubsysLogLevel::Sessions, true},
      {false, 24200, SubsysLogLevel::Errors, false},    {false, 90000, SubsysLogLevel::Sessions, true},
      {false, 90000, SubsysLogLevel::Errors, false},    {false, 11250, SubsysLogLevel::Errors, true},
      {false, 31000, SubsysLogLevel::Sessions, true},   {false, 31000, SubsysLogLevel::Errors, false},
      {true, 20200, SubsysLogLevel::Sessions, false},   {false, 20000, SubsysLogLevel::Sessions, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KroLogMayBeKept(c.internal, c.code, c.level), c.wanted) << c.code;
    RefPtr<KroLogPort> port(new KroLogPort(c.level));
    EXPECT_EQ(KroLogWanted(port.Get(), c.internal, c.code), c.wanted) << c.code;
  }
  // A port that says nothing of a level takes every record; no port, none.
  RefPtr<QtOutPort<QtKroLog>> plain(new QtOutPort<QtKroLog>);
  EXPECT_TRUE(KroLogWanted(plain.Get(), false, 24000));
  EXPECT_FALSE(KroLogWanted(nullptr, false, 90000));
}

TEST(StrellKroServer, CodecOptionsFromTheClientSoftware) {
  struct Case {
    const char16_t* version;  // null: no identification at all
    uint32_t decoderBits;     // bits of interest: 0x1, and 0x4 (times near 1970 made "now"), never set
    uint32_t encoder;
  } cases[] = {
      {u"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", 0x1, 0xC},
      {u"SSH-2.0-FileZilla_3.63.1", 0x0, 0x0},
      {u"SSH-2.0-wirelib: SftpXfer 1.0", 0x0, 0x6},
      {u"SSH-2.0-StrellSsh_2.1", 0x0, 0x0},
      {u"SSH-2.0-3.2.9.1 SSH Secure Shell (non-commercial)", 0x0, 0x0},
      {u"SSH-2.0-SecureFX_9.4.1 (x64 build 3051)", 0x0, 0x0},
      {u"SSH-2.0-Unknown", 0x0, 0x4},
      // Clients known only by their implementation (4 and 5) take the same
      // NAME entries as the products named above; the last row, of another
      // implementation, does not.
      {u"SSH-2.0-6.1.9.95 SSH Tectia Server", 0x0, 0x0},
      {u"SSH-2.0-VShell_4_7_5_1245 VShell", 0x0, 0x0},
      {u"SSH-2.0-SecureCRT_9.4.1 (x64 build 3051)", 0x0, 0x0},
      {u"SSH-2.0-PuTTY_Release_0.78", 0x0, 0x4},
  };
  for (const Case& c : cases) {
    RefPtr<QtStr> v(new QtStr(SeqPtr<WCHAR>(c.version)));
    const SftpPeerOptions o = SftpOptionsForPeer(v);
    EXPECT_EQ(o.decoderOptions & 0x5, c.decoderBits) << Narrow(v->AsSeq());
    EXPECT_EQ(o.encoderOptions, c.encoder) << Narrow(v->AsSeq());
  }
}

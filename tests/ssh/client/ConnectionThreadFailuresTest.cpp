// The connection thread's failure policy: which event each failure posts,
// with the jump flag and the connect fields, whether the thread goes on,
// and that nothing escapes, with or without a logger.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/ConnectionThreadFailures.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "tests/ssh/client/ClientLogTestUtil.h"

using namespace SshClient;
using logtest::Narrow;
using logtest::Render;
using logtest::Wide;

namespace {

// Holds a reference to each posted event in order, so a test can examine it after the guarded call
// has returned.
class Keep : public Logger {
 public:
  void Log(const RefPtr<SshClient::Log>& e) override { events.push_back(e); }
  std::vector<RefPtr<SshClient::Log>> events;
};

// The text is a fragment to be found in the rendered event, not the whole of it. With code -1 it
// is not looked at.
struct Row {
  std::string name;
  std::function<void(const ThreadFailurePoster&)> run;  // one guarded phase
  int code;           // the event posted, -1 none
  std::string text;   // its text
};

// A status reply with code 7, which the table expects to be rendered as ConnectionLost.
RefPtr<QtSftpStatus> Lost() {
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = static_cast<decltype(s->m_statusCode)>(7);
  return s;
}

}  // namespace

// Each row runs three times: with a logger for a direct and for a jump connection, then without a
// logger.
TEST(ConnectionThreadFailures, EachFailurePostsItsEvent) {
  const std::vector<Row> rows = {
      {"aborted while waiting for the jump proxy",
       [](const ThreadFailurePoster& p) { EXPECT_FALSE(RunJumpSetupGuarded(p, [] { throw ConnectAborted(); })); }, 11,
       "Jump proxy: Connection aborted on user's request."},
      {"tunnel open refused",
       [](const ThreadFailurePoster& p) {
         EXPECT_FALSE(RunJumpSetupGuarded(p, [] {
           ConnectFailed f;
           f.m_error = ErrorInfo(Lost());
           throw f;
         }));
       },
       9, "Status code: ConnectionLost"},
      {"no tunnel manager",
       [](const ThreadFailurePoster& p) {
         EXPECT_FALSE(
             RunJumpSetupGuarded(p, [] { throw JumpSetupError(SeqPtr<WCHAR>(u"Could not establish SSH jump proxy connection.")); }));
       },
       9, "Could not establish SSH jump proxy connection."},
      {"pipe pair failed",
       [](const ThreadFailurePoster& p) {
         // Two guards are nested here: the inner one puts the pipe text in front of the system
         // call's error, and the outer one posts the result as event 9. The expected text stops at
         // "failed", before any wording that belongs to error 231.
         EXPECT_FALSE(RunJumpSetupGuarded(
             p, [] { CreateJumpPipesGuarded([] { throw WinApiError(u"CreateNamedPipeW()", 231); }); }));
       },
       9, "Could not create internal named pipe connection. CreateNamedPipeW() failed"},
      {"trace file",
       [](const ThreadFailurePoster& p) {
         // A trace file that cannot be opened has an event of its own, 75 instead of the connect
         // failure 9, and the guard returns false.
         EXPECT_FALSE(OpenTraceFileGuarded(p, [] { throw WinApiError(u"CreateFileW()", 5); }));
       },
       75, "CreateFileW() failed"},
      {"trace file opened", [](const ThreadFailurePoster& p) { EXPECT_TRUE(OpenTraceFileGuarded(p, [] {})); }, -1, ""},
      {"jump set up", [](const ThreadFailurePoster& p) { EXPECT_TRUE(RunJumpSetupGuarded(p, [] {})); }, -1, ""},
      {"connection failed",
       [](const ThreadFailurePoster& p) { RunConnectionGuarded(p, [] { throw WStrException(SeqPtr<WCHAR>(u"it broke")); }); }, 1,
       "The SSH connection has terminated with error. Reason: it broke"},
      {"standard exception",
       [](const ThreadFailurePoster& p) { RunConnectionGuarded(p, [] { throw std::runtime_error("bad thing"); }); }, 1,
       "The SSH connection has terminated with error. Reason: bad thing"},
      {"anything else", [](const ThreadFailurePoster& p) { RunConnectionGuarded(p, [] { throw 42; }); }, -1, ""},
      {"jump failure inside the body",
       [](const ThreadFailurePoster& p) {
         // The inner guard posts the event and returns false, so the body returns normally and the
         // outer guard has nothing to add. A second event would fail the size check below.
         RunConnectionGuarded(p, [&] {
           if (!RunJumpSetupGuarded(p, [] { throw ConnectAborted(); })) return;
           ADD_FAILURE() << "the body went on";
         });
       },
       11, "Connection aborted on user's request."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool jump : {false, true}) {
      RefPtr<Keep> keep(new Keep);
      int filled = 0;
      // The callback stands in for filling in the connect fields; counting its calls shows which
      // events were passed through it.
      ThreadFailurePoster poster(RefPtr<Logger>(keep.Get()), jump, [&](ConnectLog&) { ++filled; });
      r.run(poster);
      // This moves on to the other jump value, not to the next row, so silence is checked for
      // both.
      if (r.code < 0) {
        EXPECT_TRUE(keep->events.empty());
        continue;
      }
      // Must be an ASSERT, as the first element is read right after it.
      ASSERT_EQ(keep->events.size(), 1u);
      const SshClient::Log& e = keep->events[0].GetRef();
      EXPECT_EQ(e.m_type, r.code);
      EXPECT_EQ(e.m_jump, jump);
      const std::string text = Render(e);
      // A leading "Jump proxy: " (12 characters) is cut from the expected text, so one row serves
      // both jump values. The first row thus looks for "Connection aborted on user's request." in
      // either case; a row without the prefix is searched for from position 0.
      EXPECT_NE(text.find(r.text.substr(r.text.rfind("Jump proxy: ", 0) == 0 ? 12 : 0)), std::string::npos) << text;
      // Searching backwards from position 0 can only match at the start, so this demands the
      // prefix exactly when the jump flag is set.
      EXPECT_EQ(text.rfind("Jump proxy: ", 0) == 0, jump) << text;
      // Connect events carry the connection's fields; the others have none.
      EXPECT_EQ(filled, dynamic_cast<const ConnectLog*>(&e) ? 1 : 0);
    }
    // Without a logger nothing is posted and nothing escapes.
    ThreadFailurePoster silent{RefPtr<Logger>(), false};
    r.run(silent);
  }
}

// The event outlives both the local error and the thrown copy of it, so what it reports afterwards
// has to come from its own data. The poster has no fill callback here, and the event is still
// expected.
TEST(ConnectionThreadFailures, CopiesOwnTheirError) {
  RefPtr<Keep> keep(new Keep);
  ThreadFailurePoster poster(RefPtr<Logger>(keep.Get()), false);
  {
    ConnectFailed f;
    f.m_error.SetException(WinApiError(u"ConnectNamedPipe()", 109));
    RunJumpSetupGuarded(poster, [&] { throw f; });
  }
  ASSERT_EQ(keep->events.size(), 1u);
  auto* e = dynamic_cast<ConnectFailedLog*>(keep->events[0].Get());
  ASSERT_NE(e, nullptr);
  // The system error itself must have survived, not just its text.
  ASSERT_NE(e->m_error.GetSystemError(), nullptr);
  EXPECT_NE(Narrow(e->m_error.Describe().AsSeq()).find("ConnectNamedPipe() failed"), std::string::npos);
}

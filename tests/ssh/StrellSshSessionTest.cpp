// The session component: the local version line built from the
// application's text, and the byte counts that bypass the session once it
// runs.
#include <gtest/gtest.h>

#include <string>

#include "framework/StrellCtlST.h"
#include "framework/QuantaStore.h"
#include "framework/StrellLink.h"
#include "ssh/transport/StrellSshSession.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace transporttest;

TEST(StrellSshSession, VersionLineTable) {
  const std::string head = std::string("SSH-2.0-") + KRO_VERSION_TEXT + " StrellSsh: ";
  struct Row {
    const char* app;
    const char* tail;
  };
  const Row rows[] = {
      {"  App 1.0\r\n", "App 1.0"},
      {"", ""},
      {" \t\r\n \n", ""},
      {"a  b\tc", "a  b\tc"},
      {"\tx\r", "x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.app);
    EXPECT_EQ(Narrow(RefPtrConst<QtStr>(MakeSshVersionString(Wide(r.app).AsSeq()))), head + r.tail);
  }
}

namespace {

class TestSession : public StrellSshSession {
 public:
  explicit TestSession(bool& ran) : m_ran(ran) {}
  void RunClient() override { m_ran = true; }
  bool& m_ran;
};

class Driver : public StrellComponent {
 public:
  explicit Driver(uint64_t& got) : m_count(this), m_seen(this, QuantaStore::kNeverFull), m_got(got) {}
  void Run() override {
    StrellCtlST& ctl = *GetController();
    auto* s = new TestSession(m_ran);
    StrellLinks l;
    l.Add(&m_count, &s->m_inEncoderCount);
    l.Add(&s->m_outEncoderCount, &m_seen);
    ctl.AddComponent(OwnPtr<StrellComponent>(s), SeqPtr<WCHAR>(u"session"), l, ComponentRole::Dependent);
    while (!m_ran) {
      ctl.SetHaveWork();
      ctl.WaitInPort(nullptr, 0);
    }
    // The session has gone out of the path: the count reaches this
    // component's in-port directly.
    PutQuantum(m_count, RefPtr<QtBytesCount>(new QtBytesCount(1234)));
    InPort* in = &m_seen;
    if (RefPtr<QtBytesCount> c = ctl.GetQuantum(&in, 1).DynCast<QtBytesCount>()) m_got = c->m_bytesCount;
  }
  AutoOutPort<QtBytesCount> m_count;
  AutoInPort<QtBytesCount> m_seen;
  bool m_ran = false;
  uint64_t& m_got;
};

}  // namespace

TEST(StrellSshSession, ByteCountsBypassTheSessionOnceItRuns) {
  uint64_t got = 0;
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(got)), SeqPtr<WCHAR>(u"client"));
    ctl.Run();
  }
  EXPECT_EQ(got, 1234u);
}

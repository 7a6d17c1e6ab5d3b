// Helpers of the client event-text tables: render an event, make a filled
// event, profile names and error records.
#pragma once

#include <functional>
#include <string>

#include "base/WException.h"
#include "ssh/client/logs/SshClientLog.h"
#include "tests/ssh/SshTransportTestUtil.h"

namespace logtest {

using transporttest::Narrow;
using transporttest::Wide;

inline std::string Render(const SshClient::Log& e) { return Narrow(e.Describe().AsSeq()); }

inline RefPtrConst<QtStr> Name(const std::u16string& s) {
  return RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(s.data(), s.size())));
}

inline SshClient::ErrorInfo TextError(const std::string& text) {
  SshClient::ErrorInfo e;
  e.SetException(WStrException(Wide(text).AsSeq()));
  return e;
}

// One row of a text table: the event made afresh, and its text.
struct Case {
  std::string name;
  std::function<RefPtr<SshClient::Log>()> make;
  std::string text;
};

template <class T>
RefPtr<SshClient::Log> Make(std::function<void(T&)> fill, bool jump = false) {
  RefPtr<T> e(new T);
  fill(e.GetRef());
  e->m_jump = jump;
  return RefPtr<SshClient::Log>(e.Get());
}

// Checks every row's text.
inline void CheckTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<SshClient::Log> e = c.make();
    EXPECT_EQ(Render(e.GetRef()), c.text);
  }
}

}  // namespace logtest

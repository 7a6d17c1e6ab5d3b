// Helpers of the local provider's tests: a mount over a fresh folder (or
// over the drives of the drive table), and one call at a time through the
// provider driver with the answer and the records it left.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fsproto/QtKroEof.h"
#include "platform/ModuleText.h"
#include "tests/platform/PathTestUtil.h"
#include "tests/vfs/FixedProviderTestUtil.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace wintest {

using vfstest::Driver;
using T = KroRequestType;

inline RefPtr<QtStr> S(const std::string& utf8) {
  const std::u16string w = plat::Utf8ToUtf16(utf8);
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One answered request.
struct Answer {
  RefPtr<QtKroResponse> response;
  std::vector<RefPtr<QtKroLog>> logs;

  const Quantum* Content() const { return response ? response->m_content.Get() : nullptr; }
  template <class Q>
  const Q* As() const {
    return dynamic_cast<const Q*>(Content());
  }
  // The status code, or -1 for an answer that is no status.
  int Status() const {
    const QtKroStatus* s = As<QtKroStatus>();
    return s ? static_cast<int>(s->m_statusCode) : -1;
  }
  std::string Message() const {
    const QtKroStatus* s = As<QtKroStatus>();
    return s && s->m_errorMessage ? vfstest::N(s->m_errorMessage->AsSeq()) : "";
  }
  // The codes of the records, in order.
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> c;
    for (const auto& l : logs) c.push_back(static_cast<uint32_t>(l->m_code));
    return c;
  }
  // The body of the first record with this code ("" when none came).
  std::string Log(uint32_t code) const {
    for (const auto& l : logs)
      if (static_cast<uint32_t>(l->m_code) == code) return vfstest::DescribeLog(l.GetRef());
    return "";
  }
};

class Session {
 public:
  explicit Session(Driver& d) : m_d(d) {}
  Answer Call(T type, QuantumS* content, bool internal = false) {
    RefPtr<QtKroRequest> r = m_d.Request(m_next++, type, content);
    r->m_internal = internal;
    const size_t logsBefore = m_d.seen.logs.size();
    const size_t respBefore = m_d.seen.responses.size();
    m_d.Send({r});
    while (m_d.seen.responses.size() == respBefore && m_d.Next()) {
    }
    Answer a;
    for (size_t i = logsBefore; i < m_d.seen.logs.size(); ++i) a.logs.push_back(m_d.seen.logs[i]);
    if (m_d.seen.responses.size() > respBefore) a.response = m_d.seen.responses.back();
    return a;
  }
  Driver& D() { return m_d; }

 private:
  Driver& m_d;
  uint32_t m_next = 1;
};

// A mount of the local provider at "/m" over a fresh folder (its POSIX path
// is Root()), with drive C: as "/" and, when asked, drive E: on tmpfs.
class WinMount {
 public:
  WinMount() : m_root(std::filesystem::canonical(m_dir.Posix()).string()) {}

  const std::string& Root() const { return m_root; }
  std::string P(const std::string& below) const { return m_root + "/" + below; }
  // The root folder in Windows form.
  std::u16string WinRoot() const { return plat::Utf8ToUtf16(plat::WindowsPathOf(m_root)); }

  // Runs body against a provider with these settings (MountPath "/m" and
  // RootPath the folder unless given), then ends the provider; sent (when
  // given) gets everything the provider sent, up to its end.
  void Run(std::function<void(Session&)> body,
           std::vector<std::pair<std::u16string, std::u16string>> extra = {}, vfstest::Seen* sent = nullptr) {
    bool hasRoot = false;
    for (const auto& [k, v] : extra) hasRoot |= k == u"RootPath";
    std::vector<std::pair<std::u16string, std::u16string>> all = {{u"MountPath", u"/m"}};
    if (!hasRoot) all.push_back({u"RootPath", WinRoot()});
    for (auto& kv : extra) all.push_back(kv);
    RefPtr<QtVectS<QtNameValueTree>> nested(new QtVectS<QtNameValueTree>);
    for (const auto& [k, v] : all)
      nested->Add(RefPtrConst<QtNameValueTree>(
          new QtNameValueTree(vfstest::Str(k.c_str()), vfstest::Str(v.c_str()), nullptr)));
    RefPtr<QtNameValueTree> tree(new QtNameValueTree(vfstest::Str(u"Provider"), vfstest::Str(u"StrellKroWin"), nested));
    vfstest::Seen seen = vfstest::RunDriver(
        new StrellKroWin,
        [&](Driver& d) {
          d.Init(tree);
          Session s(d);
          body(s);
          d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
          d.Drain();
        },
        u"kroWin@/m");
    if (sent) *sent = std::move(seen);
  }

 private:
  TempDir m_dir;
  std::string m_root;
};

}  // namespace wintest

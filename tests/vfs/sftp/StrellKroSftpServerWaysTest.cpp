// What a session proves of its server's ways with links: a link's READLINK
// text composed onto its folder (as the server resolves that folder) must
// be exactly the server's REALPATH answer for the link; an answer that
// still holds the link's own path answered it as written; anything else
// tells nothing. The first link below the root path decides for good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vfs/VfsTestUtil.h"
#include "vfs/providers/sftp/StrellKroSftpServerWays.h"

namespace {

SeqPtr<WCHAR> S(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }

using Proof = KroSftpServerWays::Proof;
using Links = KroSftpServerWays::Links;

}  // namespace

TEST(StrellKroSftpServerWays, Judge) {
  struct Row {
    std::u16string folder, name, text, answer;
    Proof proof;
  };
  const Row rows[] = {
      {u"/", u"bin", u"usr/bin", u"/usr/bin", Proof::Resolves},
      {u"/proc", u"self", u"4711", u"/proc/4711", Proof::Resolves},
      {u"/r/d", u"s", u".", u"/r/d", Proof::Resolves},
      {u"/r/d", u"up", u"../../out", u"/out", Proof::Resolves},
      {u"/r/d", u"abs", u"/out//x", u"/out/x", Proof::Resolves},
      {u"/r/d", u"drive", u"C:/x", u"/r/d/C:/x", Proof::Resolves},
      {u"/", u"bin", u"usr/bin", u"/bin", Proof::AnswersAsWritten},
      {u"/r/a\\b", u"s", u".", u"/r/a\\b/s", Proof::AnswersAsWritten},
      {u"/r/a\\b", u"s", u".", u"/r/a\\b/s/", Proof::AnswersAsWritten},
      {u"/", u"bin", u"usr/bin", u"/BIN", Proof::Nothing},
      {u"/", u"bin", u"usr/bin", u"/usr/BIN", Proof::Nothing},
      {u"/", u"bin", u"usr/bin", u"/usr/sbin", Proof::Nothing},
      {u"/r/a\\b", u"s", u".", u"/r/a/b", Proof::Nothing},
      {u"/", u"bin", u"", u"/usr/bin", Proof::Nothing},
      {u"/", u"bin", u"usr/bin", u"", Proof::Nothing},
      {u"", u"bin", u"usr/bin", u"/usr/bin", Proof::Nothing},
      {u"/", u"bin", u"usr/b\uFFFDn", u"/usr/b\uFFFDn", Proof::Resolves},
      {u"/", u"bin", u"usr/b" + std::u16string(1, char16_t(0xDCFF)) + u"n", u"/usr/b" + std::u16string(1, char16_t(0xDCFF)) + u"n", Proof::Nothing},
      {u"/", u"bin", u"usr/bin", u"/usr/../usr/bin", Proof::Nothing},
      // A link to itself: its answer is its own path.
      {u"/r", u"me", u"me", u"/r/me", Proof::AnswersAsWritten},
  };
  for (const Row& r : rows)
    EXPECT_EQ(KroSftpServerWays::Judge(S(r.folder), S(r.name), S(r.text), S(r.answer)), r.proof)
        << vfstest::N(S(r.folder)) << " " << vfstest::N(S(r.name)) << " -> " << vfstest::N(S(r.text)) << ": "
        << vfstest::N(S(r.answer));
}

TEST(StrellKroSftpServerWays, DecidedOnceByTheStartAndTheFirstLinkBelowTheRoot) {
  struct Row {
    const char* kind;
    std::vector<Proof> start, below;
    Links links;
    bool awaits;
  };
  const Row rows[] = {
      {"nothing met", {}, {}, Links::Unproven, true},
      {"proven at the start", {Proof::Resolves}, {}, Links::Resolved, true},
      {"proven at the start, confirmed below", {Proof::Resolves}, {Proof::Resolves}, Links::Resolved, false},
      {"a relay: proven at the start, as written below", {Proof::Resolves}, {Proof::AnswersAsWritten},
       Links::Unresolved, false},
      {"as written at the start", {Proof::AnswersAsWritten}, {Proof::Resolves}, Links::Unresolved, false},
      {"one start link as written", {Proof::Resolves, Proof::AnswersAsWritten}, {}, Links::Unresolved, false},
      {"a chroot, proven below", {}, {Proof::Resolves, Proof::AnswersAsWritten}, Links::Resolved, false},
      {"a link that tells nothing, then one that proves", {}, {Proof::Nothing, Proof::Resolves}, Links::Resolved,
       false},
      {"nothing told", {Proof::Nothing}, {Proof::Nothing}, Links::Unproven, true},
      {"nothing told by many links", {Proof::Resolves}, std::vector<Proof>(8, Proof::Nothing), Links::Resolved,
       false},
      {"nothing told by many links, a chroot", {}, std::vector<Proof>(8, Proof::Nothing), Links::Unproven, false},
  };
  for (const Row& r : rows) {
    KroSftpServerWays ways;
    ways.Reset();
    for (Proof p : r.start) ways.StartLink(p);
    for (Proof p : r.below) ways.LinkBelowRoot(p);
    EXPECT_EQ(ways.links(), r.links) << r.kind;
    EXPECT_EQ(ways.ResolvesLinks(), r.links == Links::Resolved) << r.kind;
    EXPECT_EQ(ways.AwaitsLinkBelowRoot(), r.awaits) << r.kind;
  }
}

// What a session proves of its server's ways with links: a link's READLINK
// text composed onto its folder (as the server resolves that folder) must
// be exactly the server's REALPATH answer for the link; an answer that
// still holds the link's own path answered it as written; anything else
// tells nothing. The first link below the root path decides for good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/basic_ncstring.h"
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

// What a session knows, an answer, what it knows next: the start's
// links whose texts compose to their answers are looked at (Looking, a
// look each) before they count; a look that tells nothing leaves nothing
// proven once it is the last; a server shown to resolve nothing stays so;
// the first link below the root decides once, after a few that tell
// nothing the question closes as it stands.
TEST(StrellKroSftpServerWays, EachAnswerMovesWhatTheSessionKnows) {
  using From = KroSftpServerWays::From;
  using Knows = KroSftpServerWays::Knows;
  auto K = [](Links links, int looks = 0, bool faced = false, int told = 0) {
    Knows k;
    k.links = links;
    k.looks = static_cast<uint8_t>(looks);
    k.facedBelowRoot = faced;
    k.toldNothing = static_cast<uint8_t>(told);
    return k;
  };
  const Links U = Links::Unproven, L = Links::Looking, R = Links::Resolved, X = Links::Unresolved;
  struct Row {
    const char* kind;
    Knows knows;
    From from;
    Proof proof;
    Knows next;
  };
  const Row rows[] = {
      {"a start link composes", K(U), From::StartLink, Proof::Resolves, K(L, 1)},
      {"a second start link composes", K(L, 1), From::StartLink, Proof::Resolves, K(L, 2)},
      {"a start link as written", K(L, 1), From::StartLink, Proof::AnswersAsWritten, K(X)},
      {"a start link tells nothing", K(U), From::StartLink, Proof::Nothing, K(U)},
      {"the look holds", K(L, 1), From::StartLook, Proof::Resolves, K(R)},
      {"a look holds, one to come", K(L, 2), From::StartLook, Proof::Resolves, K(R, 1)},
      {"a look tells nothing, one to come", K(L, 2), From::StartLook, Proof::Nothing, K(L, 1)},
      {"the last look tells nothing", K(L, 1), From::StartLook, Proof::Nothing, K(U)},
      {"the last look tells nothing, one held", K(R, 1), From::StartLook, Proof::Nothing, K(R)},
      {"a look finds a link", K(L, 1), From::StartLook, Proof::LeavesALink, K(X)},
      {"a look finds a link after one held", K(R, 1), From::StartLook, Proof::LeavesALink, K(X)},
      {"resolves nothing, a look holds", K(X), From::StartLook, Proof::Resolves, K(X)},
      {"resolves nothing, a link below proves", K(X), From::LinkBelowRoot, Proof::Resolves, K(X)},
      {"a chroot, a link below proves", K(U), From::LinkBelowRoot, Proof::Resolves, K(R, 0, true)},
      {"a relay: proven at the start, as written below", K(R), From::LinkBelowRoot, Proof::AnswersAsWritten,
       K(X, 0, true)},
      {"a link below while looking", K(L, 1), From::LinkBelowRoot, Proof::Resolves, K(R, 1, true)},
      {"decided below once", K(R, 0, true), From::LinkBelowRoot, Proof::AnswersAsWritten, K(R, 0, true)},
      {"a link below tells nothing", K(U), From::LinkBelowRoot, Proof::Nothing, K(U, 0, false, 1)},
      {"the last link below that may tell nothing", K(U, 0, false, 7), From::LinkBelowRoot, Proof::Nothing,
       K(U, 0, true, 8)},
      {"an answer below that is a link", K(U), From::LinkBelowRoot, Proof::LeavesALink, K(X, 0, true)},
  };
  auto text = [](const Knows& k) {
    return std::to_string(static_cast<int>(k.links)) + " looks " + std::to_string(k.looks) + " faced " +
           std::to_string(k.facedBelowRoot) + " told " + std::to_string(k.toldNothing);
  };
  for (const Row& r : rows) {
    const Knows next = KroSftpServerWays::Next(r.knows, r.from, r.proof);
    EXPECT_TRUE(next == r.next) << r.kind << ": " << text(next) << ", expected " << text(r.next);
  }
  // What each state sends: a check in a proven server's form, and where a
  // check sent so goes again as for an unproven server.
  const struct {
    Links links;
    bool proven, again;
  } sends[] = {{U, false, true}, {L, true, false}, {R, true, false}, {X, false, true}};
  for (const auto& s : sends) {
    KroSftpServerWays ways;
    ways.Reset();
    if (s.links == L || s.links == R) ways.Take(From::StartLink, Proof::Resolves);
    if (s.links == R) ways.Take(From::StartLook, Proof::Resolves);
    if (s.links == X) ways.Take(From::StartLink, Proof::AnswersAsWritten);
    ASSERT_EQ(ways.links(), s.links);
    EXPECT_EQ(ways.SendsProven(), s.proven) << static_cast<int>(s.links);
    EXPECT_EQ(ways.SendsAgain(true), s.again) << static_cast<int>(s.links);
    EXPECT_FALSE(ways.SendsAgain(false)) << static_cast<int>(s.links);
  }
}

TEST(StrellKroSftpServerWays, DecidedOnceByTheStartAndTheFirstLinkBelowTheRoot) {
  // start: the proofs of the links at the top; looks: the looks at the
  // answers that composed; below: links met below the root.
  using From = KroSftpServerWays::From;
  struct Row {
    const char* kind;
    std::vector<Proof> start, looks, below;
    Links links;
    bool awaits;
  };
  const Row rows[] = {
      {"nothing met", {}, {}, {}, Links::Unproven, true},
      {"proven at the start", {Proof::Resolves}, {Proof::Resolves}, {}, Links::Resolved, true},
      {"proven at the start, confirmed below", {Proof::Resolves}, {Proof::Resolves}, {Proof::Resolves},
       Links::Resolved, false},
      {"a relay: proven at the start, as written below", {Proof::Resolves}, {Proof::Resolves},
       {Proof::AnswersAsWritten}, Links::Unresolved, false},
      {"as written at the start", {Proof::AnswersAsWritten}, {}, {Proof::Resolves}, Links::Unresolved, false},
      {"one start link as written", {Proof::Resolves, Proof::AnswersAsWritten}, {Proof::Resolves}, {},
       Links::Unresolved, false},
      {"a chroot, proven below", {}, {}, {Proof::Resolves, Proof::AnswersAsWritten}, Links::Resolved, false},
      {"a link that tells nothing, then one that proves", {}, {}, {Proof::Nothing, Proof::Resolves}, Links::Resolved,
       false},
      {"nothing told", {Proof::Nothing}, {}, {Proof::Nothing}, Links::Unproven, true},
      {"nothing told by many links", {Proof::Resolves}, {Proof::Resolves}, std::vector<Proof>(8, Proof::Nothing),
       Links::Resolved, false},
      {"nothing told by many links, a chroot", {}, {}, std::vector<Proof>(8, Proof::Nothing), Links::Unproven,
       false},
      {"an answer that is a link, at the start", {Proof::Resolves, Proof::Resolves},
       {Proof::LeavesALink, Proof::Resolves}, {}, Links::Unresolved, false},
      {"an answer that is a link, below the root", {}, {}, {Proof::LeavesALink}, Links::Unresolved, false},
      {"every look tells nothing", {Proof::Resolves, Proof::Resolves, Proof::Resolves},
       {Proof::Nothing, Proof::Nothing, Proof::Nothing}, {}, Links::Unproven, true},
      {"one look of three holds", {Proof::Resolves, Proof::Resolves, Proof::Resolves},
       {Proof::Nothing, Proof::Resolves, Proof::Nothing}, {}, Links::Resolved, true},
      {"looks still to come", {Proof::Resolves, Proof::Resolves}, {Proof::Nothing}, {}, Links::Looking, true},
  };
  for (const Row& r : rows) {
    KroSftpServerWays ways;
    ways.Reset();
    for (Proof p : r.start) ways.Take(From::StartLink, p);
    for (Proof p : r.looks) ways.Take(From::StartLook, p);
    for (Proof p : r.below) ways.Take(From::LinkBelowRoot, p);
    EXPECT_EQ(ways.links(), r.links) << r.kind;
    EXPECT_EQ(ways.ResolvesLinks(), r.links == Links::Resolved) << r.kind;
    EXPECT_EQ(ways.AwaitsLinkBelowRoot(), r.awaits) << r.kind;
  }
}

// A look at where a link's text leads: the link's answer counts only where
// no name of it is a link (a server that resolved one step answered with a
// link); a chain's step whose last name alone is a link leads on to its
// text read from its folder.
TEST(StrellKroSftpServerWays, Look) {
  using Kind = KroSftpServerWays::Kind;
  const Kind D = Kind::Other, L = Kind::Link, M = Kind::Missing;
  struct Row {
    const char* kind;
    std::u16string answer, at;
    std::vector<Kind> kinds;
    std::u16string text, next;
    Proof proof;
  };
  const Row rows[] = {
      {"the answer, no link on it", u"/r/sub", u"/r/sub", {D, D}, u"", u"", Proof::Resolves},
      {"the answer is a link (one step: l1 -> lout -> ../out)", u"/r/lout", u"/r/lout", {D, L}, u"../out", u"",
       Proof::LeavesALink},
      {"a link further up the answer", u"/r/lx/file", u"/r/lx/file", {D, L, D}, u"", u"", Proof::LeavesALink},
      {"a name of the answer not there", u"/r/sub", u"/r/sub", {D, M}, u"", u"", Proof::Nothing},
      {"a chain's step", u"/r/sub", u"/r/cin2", {D, L}, u"sub", u"/r/sub", Proof::Nothing},
      {"a chain's step climbing", u"/out", u"/r/d/c", {D, D, L}, u"../../out", u"/out", Proof::Nothing},
      {"a chain's step from the top", u"/x", u"/r/c", {D, L}, u"/x", u"/x", Proof::Nothing},
      {"elsewhere, no link", u"/r/sub", u"/r/other", {D, D}, u"", u"", Proof::Nothing},
      {"elsewhere, a link further up", u"/r/sub", u"/r/c/d", {D, L, L}, u"x", u"", Proof::Nothing},
      {"kinds that do not fit", u"/r/sub", u"/r/sub", {D}, u"", u"", Proof::Nothing},
  };
  for (const Row& r : rows) {
    basic_ncstring<WCHAR> next;
    EXPECT_EQ(KroSftpServerWays::Look(S(r.answer), S(r.at), r.kinds, S(r.text), next), r.proof) << r.kind;
    EXPECT_EQ(vfstest::N(next.AsSeq()), vfstest::N(S(r.next))) << r.kind;
  }
  // The first step: the answer as given where the text composes to it,
  // else where it leads; nothing where the answer holds the link itself.
  EXPECT_EQ(vfstest::N(KroSftpServerWays::FirstStep(S(u"/r"), S(u"l1"), S(u"lout"), S(u"/r/lout")).AsSeq()),
            "/r/lout");
  EXPECT_EQ(vfstest::N(KroSftpServerWays::FirstStep(S(u"/r"), S(u"cin1"), S(u"cin2"), S(u"/r/sub")).AsSeq()),
            "/r/cin2");
  EXPECT_TRUE(KroSftpServerWays::FirstStep(S(u"/r"), S(u"me"), S(u"me"), S(u"/r/me")).empty());
  EXPECT_TRUE(KroSftpServerWays::FirstStep(S(u"/r"), S(u"l"), S(u"x"), S(u"")).empty());
  const std::vector<basic_ncstring<WCHAR>> names = KroSftpServerWays::LookedAt(S(u"/srv//r/"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(vfstest::N(names[0].AsSeq()), "/srv");
  EXPECT_EQ(vfstest::N(names[1].AsSeq()), "/srv//r");
}

// The verdict of one check of a remote mount's path, from what the server
// answered: the REALPATH of the path (and of its folder where a name is
// made), the LSTAT of each name below the root path (a server not proven
// to resolve links) or of the last name alone (a proven one), and the
// session's ways. The root path /r resolves to /srv/r.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vfs/VfsTestUtil.h"
#include "vfs/providers/sftp/StrellKroSftpCheck.h"

namespace {

using KroSftpCheck::From;
using KroSftpCheck::Reply;
using KroSftpCheck::Scope;
using KroSftpCheck::Verdict;

SeqPtr<WCHAR> S(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }

// A REALPATH reply: an answer, or "#code" for a status.
Reply Real(const std::u16string& r) {
  Reply out;
  if (!r.empty() && r[0] == u'#') {
    out.status = true;
    out.code = static_cast<uint32_t>(std::stoul(std::string(r.begin() + 1, r.end())));
  } else {
    out.answer = S(r);
  }
  return out;
}

// An LSTAT reply: d(irectory), f(ile), l(ink), ?(unknown kind), or a
// status digit (2: missing, 7: lost).
Reply Look(char k) {
  Reply out;
  if (k >= '0' && k <= '9') {
    out.status = true;
    out.code = static_cast<uint32_t>(k - '0');
    return out;
  }
  out.attrs = true;
  out.type = k == 'd' ? 2 : k == 'f' ? 1 : k == 'l' ? 3 : 5;
  return out;
}

}  // namespace

TEST(StrellKroSftpCheck, Judge) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  struct Row {
    const char* kind;
    std::u16string path;
    Scope scope;
    bool lastOnly;
    std::u16string real;    // "" none, "#n" status
    std::u16string folder;  // "-": not asked
    const char* names;      // one letter an LSTAT
    bool resolves, mayProve, disproven;
    Verdict verdict;
    From::Kind failure;
    size_t proveLink;
    bool why;  // a reason given
  };
  const Row rows[] = {
      // Not proven: the path as written, every name looked at.
      {"as written", u"/r/a/f", Scope::Path, false, u"/srv/r/a/f", u"-", "df", false, false, false, Verdict::Inside,
       From::None, kNone, false},
      {"another answer", u"/r/a/f", Scope::Path, false, u"/srv/r/b/f", u"-", "df", false, false, false,
       Verdict::Unresolved, From::None, kNone, true},
      {"a link, not proven", u"/r/a/f", Scope::Path, false, u"/srv/r/a/f", u"-", "lf", false, false, false,
       Verdict::Unresolved, From::None, kNone, true},
      {"a link to prove", u"/r/a/f", Scope::Path, false, u"/srv/r/b/f", u"-", "lf", false, true, false,
       Verdict::Unresolved, From::None, 0, false},
      {"a file on the way", u"/r/a/f", Scope::Path, false, u"/srv/r/a/f", u"-", "ff", false, false, false,
       Verdict::Unresolved, From::None, kNone, true},
      {"a kind not told", u"/r/a", Scope::Path, false, u"/srv/r/a", u"-", "?", false, false, false,
       Verdict::Unresolved, From::None, kNone, true},
      {"a missing name, nothing made", u"/r/a/f", Scope::Path, false, u"#2", u"-", "d2", false, false, false,
       Verdict::Inside, From::None, kNone, false},
      {"a missing folder", u"/r/a/f", Scope::Path, false, u"#2", u"-", "22", false, false, false,
       Verdict::Unresolved, From::Name, kNone, false},
      // Beyond a link that is not followed, a missing name tells nothing:
      // the link refuses as it does where the name is there.
      {"a link, not proven, a missing name beyond", u"/r/a/b/f", Scope::Path, false, u"#2", u"-", "l22", false, false,
       false, Verdict::Unresolved, From::None, kNone, true},
      {"a link, not proven, missing last name", u"/r/a/f", Scope::Path, false, u"#2", u"-", "l2", false, false, false,
       Verdict::Unresolved, From::None, kNone, true},
      {"lost in a REALPATH", u"/r/a", Scope::Path, false, u"#7", u"-", "d", false, false, false, Verdict::Unresolved,
       From::RealPath, kNone, false},
      {"lost in an LSTAT", u"/r/a/f", Scope::Path, false, u"/srv/r/a/f", u"-", "d7", false, false, false,
       Verdict::Unresolved, From::Name, kNone, false},
      // Proven: the REALPATH decides.
      {"proven, inside", u"/r/a/f", Scope::Path, false, u"/srv/r/b/f", u"-", "", true, false, false, Verdict::Inside,
       From::None, kNone, false},
      {"proven, outside", u"/r/a/f", Scope::Path, false, u"/srv/out/f", u"-", "", true, false, false,
       Verdict::Outside, From::None, kNone, false},
      {"proven, no answer", u"/r/a/f", Scope::Path, false, u"#4", u"-", "", true, false, false, Verdict::Unresolved,
       From::RealPath, kNone, false},
      {"proven, a link not resolved", u"/r/a/f", Scope::Path, false, u"/srv/r/a/f", u"-", "lf", true, false, false,
       Verdict::Unresolved, From::None, kNone, true},
      {"proven, a link resolved", u"/r/a/f", Scope::Path, false, u"/srv/r/b/f", u"-", "lf", true, false, false,
       Verdict::Inside, From::None, kNone, false},
      // A name a request makes: its folder resolves inside in the flight.
      {"new name, folder inside", u"/r/a/n", Scope::Name, true, u"/srv/r/a/n", u"/srv/r/a", "2", true, false, false,
       Verdict::Inside, From::None, kNone, false},
      {"new name, folder outside", u"/r/a/n", Scope::Name, true, u"/srv/out/n", u"/srv/out", "2", true, false,
       false, Verdict::Outside, From::None, kNone, false},
      {"new name, folder unresolved", u"/r/a/n", Scope::Name, true, u"#2", u"#2", "2", true, false, false,
       Verdict::Unresolved, From::Folder, kNone, true},
      {"last name a link answered through", u"/r/a/n", Scope::Name, true, u"/srv/r/a/n", u"/srv/r/a", "l", true,
       false, false, Verdict::Unresolved, From::None, kNone, true},
      {"new name, not proven, folder as written", u"/r/a/n", Scope::Name, false, u"#2", u"/srv/r/a", "d2", false,
       false, false, Verdict::Inside, From::None, kNone, false},
      {"new name, not proven, folder elsewhere", u"/r/a/n", Scope::Name, false, u"#2", u"/srv/r/b", "d2", false,
       false, false, Verdict::Unresolved, From::None, kNone, true},
      // Sent in a proven server's form; the proof fell as its replies came.
      {"the proof did not hold", u"/r/a/f", Scope::Path, false, u"/srv/r/a/f", u"-", "", false, false, true,
       Verdict::Unresolved, From::None, kNone, true},
  };
  for (const Row& r : rows) {
    KroSftpCheck::Record c;
    c.resolvedRoot = SeqPtr<WCHAR>(u"/srv/r");
    c.rootPath = SeqPtr<WCHAR>(u"/r");
    c.path = S(r.path);
    c.scope = r.scope;
    c.lastOnly = r.lastOnly;
    c.real = Real(r.real);
    c.folderAsked = r.folder != u"-";
    if (c.folderAsked) c.folder = Real(r.folder);
    for (const char* n = r.names; *n; ++n) c.names.push_back(Look(*n));
    c.resolves = r.resolves;
    c.mayProve = r.mayProve;
    c.disproven = r.disproven;
    const KroSftpCheck::Outcome o = KroSftpCheck::Judge(c);
    EXPECT_EQ(o.verdict, r.verdict) << r.kind;
    EXPECT_EQ(o.failure.kind, r.failure) << r.kind;
    EXPECT_EQ(o.proveLink, r.proveLink) << r.kind;
    EXPECT_EQ(!o.why.empty(), r.why) << r.kind << ": " << vfstest::N(o.why);
  }
}

// A check that failed, followed name by name on a server proven to resolve
// links (the root /r resolves to /srv/r): each prefix's REALPATH ("#n": a
// status) and READLINK text. A prefix that resolves out of the root, or a
// missing name in a folder out of it, is outside; a link that does not
// resolve is followed by its text, composed onto where its folder
// resolved, with the names after it; a missing name inside keeps the
// request's own failure.
TEST(StrellKroSftpCheck, JudgeBeyond) {
  using KroSftpCheck::Beyond;
  const struct {
    const char* kind;
    std::u16string from;
    std::vector<std::u16string> names, real, text;
    Beyond::Kind want;
    std::u16string at;
  } rows[] = {
      {"a link out to a folder there, a name missing beyond", u"/srv/r", {u"le", u"x"}, {u"/out/odir", u"#2"},
       {u"", u""}, Beyond::Outside, u"/out/odir"},
      {"a link out to nothing (REALPATH composes)", u"/srv/r", {u"lm", u"x"}, {u"/out/nodir", u"#2"}, {u"", u""},
       Beyond::Outside, u"/out/nodir"},
      {"a link out to nothing (REALPATH fails)", u"/srv/r", {u"lm", u"x"}, {u"#2", u"#2"}, {u"/out/nodir", u""},
       Beyond::Follow, u"/out/nodir/x"},
      {"followed: the folder out", u"/", {u"out", u"nodir", u"x"}, {u"/out", u"#2", u"#2"}, {u"", u"", u""},
       Beyond::Outside, u"/out"},
      {"followed: a missing name at the top", u"/", {u"nothere", u"x"}, {u"#2", u"#2"}, {u"", u""}, Beyond::Outside,
       u"/nothere"},
      {"a relative text, composed onto its folder", u"/srv/r", {u"a", u"l", u"x"}, {u"/srv/r/a", u"#2", u"#2"},
       {u"", u"../../y", u""}, Beyond::Follow, u"/srv/r/a/../../y/x"},
      {"a missing name inside", u"/srv/r", {u"a", u"f"}, {u"/srv/r/a", u"#2"}, {u"", u""}, Beyond::Stays, u""},
      {"followed back in: a missing name inside", u"/", {u"srv", u"r", u"n"}, {u"/srv", u"/srv/r", u"#2"},
       {u"", u"", u""}, Beyond::Stays, u""},
      {"a folder above the root, then out", u"/srv/r", {u"up", u"x"}, {u"/srv", u"#2"}, {u"", u""}, Beyond::Outside,
       u"/srv/x"},
      {"resolves to a folder above the root", u"/srv/r", {u"up"}, {u"/srv"}, {u""}, Beyond::Outside, u"/srv"},
      {"a lost connection", u"/srv/r", {u"a", u"x"}, {u"#7", u"#7"}, {u"", u""}, Beyond::Stays, u""},
  };
  for (const auto& r : rows) {
    std::vector<SeqPtr<WCHAR>> names;
    std::vector<KroSftpCheck::Prefix> prefixes;
    for (size_t i = 0; i < r.names.size(); ++i) {
      names.push_back(S(r.names[i]));
      KroSftpCheck::Prefix p;
      p.real = Real(r.real[i]);
      p.text = S(r.text[i]);
      prefixes.push_back(p);
    }
    const Beyond b = KroSftpCheck::JudgeBeyond(SeqPtr<WCHAR>(u"/srv/r"), S(r.from), names, prefixes);
    EXPECT_EQ(b.kind, r.want) << r.kind;
    EXPECT_EQ(vfstest::N(b.at.AsSeq()), vfstest::N(S(r.at))) << r.kind;
  }
}

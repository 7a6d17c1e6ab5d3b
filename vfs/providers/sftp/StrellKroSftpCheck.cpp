#include "vfs/providers/sftp/StrellKroSftpCheck.h"

#include "sftp/messages/SftpEnums.h"
#include "vfs/providers/sftp/StrellKroSftpPath.h"

namespace KroSftpCheck {

namespace {

using PathNames = KroSftpPath::Names;
using KroSftpCode::IsLost;
using KroSftpCode::IsMissing;

// Whether `answer` begins with the names `written`.
bool BeginsWith(const PathNames& answer, const PathNames& written) {
  return answer.size() >= written.size() &&
         KroSftpPath::Same(PathNames(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(written.size())),
                           written);
}

bool Lost(const Reply& r) { return r.status && IsLost(r.code); }

}  // namespace

Outcome Judge(const Record& c) {
  Outcome o;
  o.verdict = Verdict::Unresolved;
  if (!c.refused.empty()) {
    o.why = c.refused;
    return o;
  }
  // A connection gone is the answer of any part.
  const SeqPtr<WCHAR> answer = c.real.answer;
  if (answer.empty() && Lost(c.real)) {
    o.failure.kind = From::RealPath;
    return o;
  }
  const SeqPtr<WCHAR> folderAnswer = c.folderAsked ? c.folder.answer : SeqPtr<WCHAR>();
  if (c.folderAsked && folderAnswer.empty() && Lost(c.folder)) {
    o.failure.kind = From::Folder;
    return o;
  }
  for (size_t i = 0; i < c.names.size(); ++i) {
    if (!c.names[i].attrs && Lost(c.names[i])) {
      o.failure = From{From::Name, i};
      return o;
    }
  }
  if (c.disproven) {
    o.why = u"The server's proof of resolving links did not hold as the check went out, and no name of the path was "
            u"looked at: it is not followed.";
    return o;
  }
  const Reply* last = c.names.empty() ? nullptr : &c.names.back();
  const bool lastAttrs = last && last->attrs;
  const bool lastMissing = last && !last->attrs && last->status && IsMissing(last->code);
  // (A name an LSTAT finds is there, whatever its REALPATH says: a link to
  // nothing fails to resolve as a missing name does.)
  o.missing = lastMissing || (!lastAttrs && answer.empty() && c.real.status && IsMissing(c.real.code));
  const bool resolves = c.resolves;

  // The path as written: the resolved root, then the names below the root
  // path (the root is the mount's setting, resolved by the server).
  const SeqPtr<WCHAR> path = c.path;
  const SeqPtr<WCHAR> rootPath = c.rootPath;
  PathNames written, below;
  KroSftpPath::Split(c.resolvedRoot, written);
  KroSftpPath::Split(SeqPtr<WCHAR>(path.data() + rootPath.size(), path.size() - rootPath.size()), below);
  const size_t rootNames = written.size();
  written.insert(written.end(), below.begin(), below.end());
  // The same, as far as the folder goes: its resolution where it went
  // along (a proven server's answer), else as written.
  PathNames folderWritten(written.begin(), written.end() - (written.size() > rootNames ? 1 : 0));
  if (c.lastOnly && !folderAnswer.empty()) KroSftpPath::Split(folderAnswer, folderWritten);

  // What the LSTATs show on the way: where each link stands (the number of
  // names of the path as written down to it).
  std::vector<size_t> links;
  for (size_t i = 0; i < c.names.size(); ++i) {
    const Reply& n = c.names[i];
    const bool isLast = i + 1 == c.names.size();
    if (!n.attrs) {
      if (isLast && lastMissing) break;
      // Beyond a link that is not followed, what is there or not tells
      // nothing.
      if (!links.empty() && !resolves) break;
      if (n.status) o.failure = From{From::Name, i};
      return o;
    }
    if (n.type == kSftpTypeSymlink) {
      links.push_back(c.lastOnly ? written.size() : rootNames + i + 1);
      if (c.mayProve) {
        o.proveLink = i;
        return o;
      }
    } else if (n.type == kSftpTypeUnknown || (!isLast && n.type != kSftpTypeDirectory)) {
      o.why = u"A name on the path is not a folder, or of a kind the server does not tell: it is not followed.";
      return o;
    }
  }
  if (!links.empty()) {
    if (!resolves) {
      o.why = u"A name on the path is a link, on a server not proven to resolve links: it is not followed.";
      return o;
    }
    // A link counts where the answer no longer passes through it.
    PathNames answerNames;
    KroSftpPath::Split(answer, answerNames);
    for (const size_t link : links) {
      PathNames upTo(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(link));
      if (c.lastOnly) {
        upTo = folderWritten;
        if (!below.empty()) upTo.push_back(below.back());
      }
      if (!answer.empty() && BeginsWith(answerNames, upTo)) {
        o.why = u"A name on the path is a link that the server's REALPATH does not resolve (it answers the path as "
                u"written): it is not followed.";
        return o;
      }
    }
  }
  // Whether an answer is the path as written, or (on a proven server) lies
  // within the root.
  auto inside = [&](SeqPtr<WCHAR> given, const PathNames& asWritten) {
    if (resolves) return KroSftpPath::Within(c.resolvedRoot, given);
    PathNames names;
    return KroSftpPath::Split(given, names) && KroSftpPath::Same(names, asWritten);
  };
  // A name a request may make: its folder, there, resolves inside in the
  // same flight, whether the name is there or not (a folder that does not,
  // beside a name that does, is a server whose answers disagree: nothing
  // says inside).
  if (c.folderAsked) {
    if (folderAnswer.empty()) {
      if (c.folder.status) o.failure.kind = From::Folder;
      o.why = u"The folder of the path does not resolve on the server.";
      return o;
    }
    if (!inside(folderAnswer, PathNames(written.begin(), written.end() - 1))) {
      if (resolves) {
        o.verdict = Verdict::Outside;
        o.resolved = basic_ncstring<WCHAR>(folderAnswer);
      } else {
        o.why = u"The server's answer for the folder of the path is not the path as written, on a server not "
                u"proven to resolve links: it is not followed.";
      }
      return o;
    }
  }
  if (o.missing && c.scope != Scope::Name) {
    // A request that does not make its name: where the LSTATs found the
    // folders on the way folders, and no link, it is served, and finds the
    // name missing itself (nothing is made).
    if (answer.empty() && lastMissing && links.empty() && !c.lastOnly && !c.names.empty()) {
      o.verdict = Verdict::Inside;
      o.resolved = basic_ncstring<WCHAR>(path);
      return o;
    }
  } else if (o.missing) {
    // A name that is not there counts as inside only where its folder,
    // which is there, resolves inside in the same flight (above; the root
    // itself is inside).
    if (answer.empty()) {
      o.verdict = Verdict::Inside;
      o.resolved = basic_ncstring<WCHAR>(path);
      return o;
    }
  }
  if (answer.empty()) {
    if (c.real.status) o.failure.kind = From::RealPath;
    return o;
  }
  o.resolved = basic_ncstring<WCHAR>(answer);
  if (inside(answer, written)) {
    o.verdict = Verdict::Inside;
  } else if (resolves) {
    o.verdict = Verdict::Outside;
  } else {
    o.why = u"The server's answer for the path is not the path as written, on a server not proven to resolve "
            u"links: it is not followed.";
  }
  return o;
}

Beyond JudgeBeyond(SeqPtr<WCHAR> resolvedRoot, SeqPtr<WCHAR> from, const std::vector<SeqPtr<WCHAR>>& names,
                   const std::vector<Prefix>& prefixes) {
  Beyond b;
  // A folder the walk may pass on its way into the root: the root itself,
  // below it, or above it.
  auto passes = [&](SeqPtr<WCHAR> at) {
    return KroSftpPath::Within(resolvedRoot, at) || KroSftpPath::Within(at, resolvedRoot);
  };
  basic_ncstring<WCHAR> prev(from);
  for (size_t i = 0; i < names.size() && i < prefixes.size(); ++i) {
    const Prefix& p = prefixes[i];
    if (!p.real.answer.empty()) {
      if (!passes(p.real.answer)) {
        b.kind = Beyond::Outside;
        b.at = basic_ncstring<WCHAR>(p.real.answer);
        return b;
      }
      prev = basic_ncstring<WCHAR>(p.real.answer);
      continue;
    }
    if (p.real.status && IsLost(p.real.code)) return b;
    auto join = [](basic_ncstring<WCHAR>& to, SeqPtr<WCHAR> name) {
      if (to.empty() || to[to.size() - 1] != u'/') to.append(SeqPtr<WCHAR>(u"/"));
      to.append(name);
    };
    if (!p.text.empty()) {
      // A link that does not resolve: its text from its folder, then the
      // names after it.
      b.kind = Beyond::Follow;
      if (KroSftpPath::FromTop(p.text)) {
        b.at = basic_ncstring<WCHAR>(p.text);
      } else {
        b.at = prev;
        join(b.at, p.text);
      }
      for (size_t j = i + 1; j < names.size(); ++j) join(b.at, names[j]);
      return b;
    }
    // A name that is not there, and no link: where its folder lies.
    if (KroSftpPath::Within(resolvedRoot, prev.AsSeq())) return b;
    b.kind = Beyond::Outside;
    b.at = prev;
    join(b.at, names[i]);
    return b;
  }
  if (!KroSftpPath::Within(resolvedRoot, prev.AsSeq())) {
    b.kind = Beyond::Outside;
    b.at = prev;
  }
  return b;
}

}  // namespace KroSftpCheck

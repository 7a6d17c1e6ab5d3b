/*
 * Splits, joins and normalises Windows and slash paths as text, asking the system only for current
 * directories and a module's name. TakePathRoot cuts off the root, SplitSeq breaks the rest into
 * non-empty pieces, and JoinPath puts parts together with one separator. The normalising functions
 * run ResolveDots over the pieces in between, with the root kept apart so that ".." cannot remove
 * it. The pieces are views, so the text they were cut from must stay alive and unchanged until the
 * result is joined.
 */
#include "base/PathSyntax.h"

#include "base/FileQueries.h"
#include "base/WException.h"
#include "platform/LastError.h"

namespace {

using W = SeqPtr<WCHAR>;

bool IsAsciiLetter(WCHAR c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Clamps both bounds, so an offset past the end gives an empty view; n is compared with what is
// left because off + n would overflow for npos.
W Sub(W s, uint64_t off, uint64_t n = W::npos) {
  if (off > s.size()) off = s.size();
  if (n > s.size() - off) n = s.size() - off;
  return W(s.data() + off, n);
}

// An empty prefix matches every text, so a loop that advances on a match has to rule it out.
bool StartsWithSeq(W s, W prefix) { return s.size() >= prefix.size() && CompareSeq(Sub(s, 0, prefix.size()), prefix, 0) == 0; }
bool EndsWithSeq(W s, W suffix) {
  return s.size() >= suffix.size() && CompareSeq(Sub(s, s.size() - suffix.size()), suffix, 0) == 0;
}

bool EqualsNoCase(W a, W b) { return a.size() == b.size() && CompareSeq(a, b, 1) == 0; }

// Walks the pieces: "." goes, ".." goes with the piece before it.
void ResolveDots(datavect<W>& pieces) {
  uint64_t i = 0;
  while (i < pieces.size()) {
    W p = pieces[i];
    if (p.size() == 1 && p[0] == '.') {
      pieces.erase(i, 1);
    } else if (p.size() == 2 && p[0] == '.' && p[1] == '.') {
      // With no piece before it, ".." is dropped: the path cannot climb above its root.
      if (i == 0) {
        pieces.erase(i, 1);
      } else {
        // For a, .., b at i = 1 the first two pieces go and i returns to 0, where b now stands.
        pieces.erase(i - 1, 2);
        --i;
      }
    } else {
      ++i;
    }
  }
}

}  // namespace

// "a" and "b" give "a/b", and so do "a/" and "/b"; when either part is empty no separator is added
// or removed.
ncwstring JoinPath(W a, W b, W s) {
  ncwstring r(a);
  if (!a.empty() && !b.empty()) {
    bool aEnds = EndsWithSeq(a, s);
    bool bStarts = StartsWithSeq(b, s);
    if (aEnds && bStarts)
      b = Sub(b, 1);
    else if (!aEnds && !bStarts)
      r.append(s);
  }
  r.append(b);
  return r;
}

ncwstring JoinSlashPath(W a, W b) { return JoinPath(a, b, u"/"); }
ncwstring JoinWinPath(W a, W b) { return JoinPath(a, b, u"\\"); }

datavect<W> SplitSeq(W text, W sep) {
  datavect<W> out;
  uint64_t start = 0, i = 0;
  // i also takes the value text.size(), so the last piece is stored by the same branch as the
  // others. In "a//b" the second "/" finds i equal to start and stores nothing.
  while (i <= text.size()) {
    bool atSep = i < text.size() && !sep.empty() && StartsWithSeq(Sub(text, i), sep);
    if (i == text.size() || atSep) {
      if (i > start) out.push_back(Sub(text, start, i - start));
      i += atSep ? sep.size() : 1;
      start = i;
    } else {
      ++i;
    }
  }
  return out;
}

ncwstring JoinSeq(const datavect<W>& pieces, W sep) {
  ncwstring r;
  for (uint64_t i = 0; i < pieces.size(); ++i) r = JoinPath(r, pieces[i], sep);
  return r;
}

// Drops trailing separators, cuts at the last one left, then trims the head: "a//b/" gives "a" and
// "b". Without a separator the whole text lands in first.
WStrPair WStrPair::SplitAtLast(W text, W s) {
  WStrPair r;
  while (!s.empty() && EndsWithSeq(text, s)) text = Sub(text, 0, text.size() - s.size());
  if (text.empty() || s.empty()) {
    r.first = text;
    return r;
  }
  uint64_t last = W::npos;
  for (uint64_t i = text.size() - s.size() + 1; i-- > 0;)
    if (StartsWithSeq(Sub(text, i), s)) {
      last = i;
      break;
    }
  if (last == W::npos) {
    r.first = text;
    return r;
  }
  r.second = Sub(text, last + s.size());
  W head = Sub(text, 0, last);
  while (EndsWithSeq(head, s)) head = Sub(head, 0, head.size() - s.size());
  r.first = head;
  return r;
}

WStrPair WStrPair::SplitSlashPath(W path) {
  WStrPair r = SplitAtLast(path, u"/");
  // For "/b" the split used up the root slash and left first empty; putting it back gives "/" and
  // "b".
  if (!path.empty() && path[0] == '/' && r.first.empty()) r.first = u"/";
  return r;
}

WStrPair WStrPair::SplitWinPath(W path) {
  W rest = path;
  W root = TakePathRoot(rest, 0);
  WStrPair r = SplitAtLast(path, u"\\");
  if (r.first.size() < root.size()) {
    // "C:\a" was split into "C:" and "a": only the root's own backslash is missing, so second
    // stays.
    if (root.size() == r.first.size() + 1 && root.back() == '\\') {
      r.first = root;
    } else {
      // "\\srv\share" was split into "\\srv" and "share", but the share belongs to the root, so
      // nothing remains for second.
      r.first = root;
      r.second.clear();
    }
  }
  return r;
}

// Without a root, returns an empty view and leaves path as it was. A drive root includes its
// backslash ("C:\a" leaves "a"), a share root does not ("\\srv\share\f" leaves "\f").
W TakePathRoot(W& path, uint32_t flags) {
  auto isSep = [flags](WCHAR c) { return c == '\\' || ((flags & 1) && c == '/'); };
  W p = path;
  if (p.size() >= 3 && p[1] == ':' && IsAsciiLetter(p[0]) && isSep(p[2])) {
    path = Sub(p, 3);
    return Sub(p, 0, 3);
  }
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    // Index where the server name starts: 2 in "\\srv\share", 8 after "\\?\UNC\".
    uint64_t base = 2;
    if (p.size() >= 4 && p[2] == '?' && isSep(p[3])) {
      if (p.size() >= 7 && IsAsciiLetter(p[4]) && p[5] == ':' && isSep(p[6])) {
        path = Sub(p, 7);
        return Sub(p, 0, 7);
      }
      if (p.size() >= 8 && isSep(p[7]) && EqualsNoCase(Sub(p, 4, 3), u"UNC")) base = 8;
    }
    uint64_t i = base;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i == base || i >= p.size()) return W();
    uint64_t shareStart = ++i;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i == shareStart) return W();
    path = Sub(p, i);
    return Sub(p, 0, i);
  }
  return W();
}

bool IsReservedFileName(W name) {
  if (name.empty()) return false;
  if (name.back() == ' ' || name.back() == '.') return true;
  // The stem ends before an optional run of spaces followed by ".".
  uint64_t stemLen = name.size();
  // "con .txt" ends its stem before the space and counts as CON; in "a b.txt" a letter follows the
  // space, so the scan goes on to the dot.
  for (uint64_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' || name[i] == ' ') {
      uint64_t j = i;
      while (j < name.size() && name[j] == ' ') ++j;
      if (j < name.size() && name[j] == '.') {
        stemLen = i;
        break;
      }
      if (name[i] == '.') {
        stemLen = i;
        break;
      }
    }
  }
  W stem = Sub(name, 0, stemLen);
  static const W three[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  if (stem.size() == 3) {
    for (W t : three)
      if (EqualsNoCase(stem, t)) return true;
    return false;
  }
  if (stem.size() == 4) {
    WCHAR d = stem[3];
    return d >= '1' && d <= '9' && (EqualsNoCase(Sub(stem, 0, 3), u"COM") || EqualsNoCase(Sub(stem, 0, 3), u"LPT"));
  }
  if (stem.size() == 6) return EqualsNoCase(stem, u"CONIN$");
  if (stem.size() == 7) return EqualsNoCase(stem, u"CONOUT$");
  return false;
}

bool HasReservedComponent(W path) {
  if (path.size() <= 2) return false;
  uint64_t i;
  // The root is skipped untested: three characters for a drive, otherwise server and share, so
  // "\\srv\share\nul" is tested from "nul" on.
  if (path[1] == ':') {
    i = 3;
  } else {
    i = 2;
    while (i < path.size() && path[i] != '\\') ++i;  // server
    ++i;
    while (i < path.size() && path[i] != '\\') ++i;  // share
    ++i;
  }
  if (i >= path.size()) return false;
  datavect<W> parts = SplitSeq(Sub(path, i), u"\\");
  for (uint64_t k = 0; k < parts.size(); ++k)
    if (IsReservedFileName(parts[k])) return true;
  return false;
}

// Leaves out untouched when it returns 3.
int StripLongPathPrefix(W path, ncwstring* out) {
  if (path.size() <= 3 || CompareSeq(Sub(path, 0, 4), W(u"\\\\?\\"), 0) != 0) return 3;
  W rest = Sub(path, 4);
  if (rest.size() > 3 && EqualsNoCase(Sub(rest, 0, 4), u"UNC\\")) {
    if (out) {
      *out = W(u"\\\\");
      out->append(Sub(rest, 4));
    }
    return 0;
  }
  // "\\?\C:" and "\\?\C:\x" qualify, "\\?\C:x" does not.
  if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
    if (out) *out = rest;
    return 0;
  }
  return 3;
}

bool IsLongPath(W path) { return StripLongPathPrefix(path, nullptr) == 0; }

ncwstring StripLongPathPrefixCopy(W path) {
  ncwstring out;
  if (StripLongPathPrefix(path, &out) != 0) out = path;
  return out;
}

int MakeLongPath(W path, ncwstring& out, int mode) {
  W rest = path;
  W root = TakePathRoot(rest, 0);
  // "\\.\" needs its own test because TakePathRoot reads "\\.\X" as a server and a share.
  if (root.empty() || IsLongPath(path) || StartsWithSeq(path, u"\\\\.\\")) return 3;
  bool add;
  switch (mode) {
    case 1: add = true; break;
    case 2: add = HasReservedComponent(path); break;
    case 3: add = path.size() > 247 || HasReservedComponent(path); break;
    default: add = false; break;
  }
  if (!add) {
    out = path;
    return 2;
  }
  // The prefix and the path go into one block (one allocation, not two).
  out.reserve(path.size() + 9);
  if (path.size() >= 2 && path[1] == ':') {
    // out is overwritten before path is appended, so path must not be a view of out.
    out = W(u"\\\\?\\");
    out.append(path);
    return path.size() == 3 ? 1 : 0;
  }
  out = W(u"\\\\?\\UNC\\");
  out.append(Sub(path, 2));
  return 0;
}

ncwstring MakeLongPathCopy(W path, int mode) {
  ncwstring out;
  int code = MakeLongPath(path, out, mode);
  if (code > 2) out = path;
  return out;
}

ncwstring NormalizeSlashPath(W base, W path) {
  if (path.empty()) return base.empty() ? ncwstring(u"/") : ncwstring(base);
  // Declared outside the block because path, and later the pieces, point into its text.
  ncwstring joined;
  if (path[0] != '/') {
    joined = JoinSlashPath(base.empty() ? W(u"/") : base, path);
    path = joined.AsSeq();
  }
  datavect<W> pieces = SplitSeq(path, u"/");
  ResolveDots(pieces);
  // Base "/a/b" with "../c" leaves the pieces a and c, giving "/a/c"; with no pieces left the
  // result is "/".
  ncwstring r(u"/");
  r.append(JoinSeq(pieces, u"/").AsSeq());
  return r;
}

ncwstring FullWinPath(W path) {
  for (uint64_t i = 0; i < path.size(); ++i)
    if (path[i] == 0) throw WinApiError(u"GetFullPathName()", ERROR_INVALID_NAME);
  ncwstring work(path);
  for (uint64_t i = 0; i < work.size(); ++i)
    if (work[i] == '/') work[i] = '\\';
  W rest = work.AsSeq();
  W root = TakePathRoot(rest, 0);
  ncwstring absolute;
  if (root.empty()) {
    W p = work.AsSeq();
    if (!p.empty() && p[0] == '\\') {
      // Rooted on the current directory's drive.
      ncwstring cwd = GetCurrentDirectoryT();
      W cr = cwd.AsSeq();
      W croot = TakePathRoot(cr, 0);
      ncwstring base = croot.empty() ? GetFullPathNameT(u"\\") : ncwstring(croot);
      absolute = JoinWinPath(base, Sub(p, 1));
    } else if (p.size() >= 2 && IsAsciiLetter(p[0]) && p[1] == ':') {
      // Relative to that drive's current directory.
      ncwstring drive(Sub(p, 0, 2));
      absolute = JoinWinPath(GetFullPathNameT(drive.c_str()), Sub(p, 2));
    } else {
      absolute = JoinWinPath(GetCurrentDirectoryT(), p);
    }
    // p points into work, so the new path is built in absolute first; rest and root are then taken
    // again, as the old views refer to the replaced text.
    work = absolute;
    rest = work.AsSeq();
    root = TakePathRoot(rest, 0);
  }
  datavect<W> pieces = SplitSeq(rest, u"\\");
  ResolveDots(pieces);
  // A drive root already ends in a backslash and gets no second one, a share root gets one:
  // "\\srv\share\..\b" becomes "\\srv\share\b".
  return JoinWinPath(root, JoinSeq(pieces, u"\\"));
}

ncwstring FullWinPathOrSelf(W path) {
  try {
    return FullWinPath(path);
  } catch (const WinApiError&) {
    // The caller's text comes back as it was given, slashes unconverted.
    return ncwstring(path);
  }
}

ncwstring GetModuleFileNameOrEmpty(HMODULE module) {
  try {
    return GetModuleFileNameT(module);
  } catch (const WinApiError&) {
    return ncwstring();
  }
}

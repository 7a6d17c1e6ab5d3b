/*
 * Cuts remote paths into lists of names, then composes or compares those lists. Split checks the
 * text and does the cutting; Compose walks ".." away, while Same and Below refuse a path that
 * still holds one. The names point into the caller's text, which must outlive them.
 */
#include "vfs/providers/sftp/StrellKroSftpPath.h"

namespace KroSftpPath {

namespace {

bool IsDotDot(SeqPtr<WCHAR> n) { return n.size() == 2 && n[0] == u'.' && n[1] == u'.'; }

// Walks names onto out: ".." takes the last name away (none above the
// top), any other name goes on.
void Walk(const Names& names, Names& out) {
  for (const SeqPtr<WCHAR>& n : names) {
    if (!IsDotDot(n)) {
      out.push_back(n);
    } else if (!out.empty()) {
      out.pop_back();
    }
  }
}

// Two absolute paths begin alike: both at "/", or both at a drive.
bool SameTop(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  // "C:/x" and "D:/x" pass here; their drives differ later, as the first names "C:" and "D:".
  return IsAbsolute(a) && IsAbsolute(b) && (a[0] == u'/') == (b[0] == u'/');
}

}  // namespace

bool IsText(SeqPtr<WCHAR> path) {
  for (uint64_t i = 0; i < path.size(); ++i) {
    const WCHAR c = path[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high half must be followed by a low one.
      if (i + 1 >= path.size() || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which the next turn would refuse as a lone one.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool IsAbsolute(SeqPtr<WCHAR> path) {
  if (path.empty()) return false;
  if (path[0] == u'/') return true;
  // A path under 3 units yields 0, which is no letter, so path[1] and path[2] are not read.
  const WCHAR d = path.size() >= 3 ? path[0] : 0;
  return ((d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z')) && path[1] == u':' && path[2] == u'/';
}

bool FromTop(SeqPtr<WCHAR> text) { return !text.empty() && text[0] == u'/'; }

bool Split(SeqPtr<WCHAR> path, Names& names) {
  names.clear();
  if (!IsText(path)) return false;
  for (uint64_t start = 0; start <= path.size();) {
    uint64_t end = start;
    while (end < path.size() && path[end] != u'/') ++end;
    const SeqPtr<WCHAR> n(path.data() + start, end - start);
    if (!n.empty() && !(n.size() == 1 && n[0] == u'.')) names.push_back(n);
    // Goes past the size after the last name, which ends the loop: "/a/" yields "", "a" and "",
    // and only "a" is kept.
    start = end + 1;
  }
  return true;
}

bool Climbs(const Names& names) {
  for (const SeqPtr<WCHAR>& n : names)
    if (IsDotDot(n)) return true;
  return false;
}

SeqPtr<WCHAR> FolderOf(SeqPtr<WCHAR> path) {
  for (uint64_t i = path.size(); i-- > 0;)
    if (path[i] == u'/') return SeqPtr<WCHAR>(path.data(), i);
  return SeqPtr<WCHAR>();
}

bool Compose(SeqPtr<WCHAR> folder, SeqPtr<WCHAR> text, Names& out) {
  out.clear();
  Names names;
  // With folder "/a/b" and text "../c", out goes from a, b to a and ends as a, c. Text from the
  // top skips the folder, which is then not checked at all.
  if (!FromTop(text)) {
    if (!IsAbsolute(folder) || !Split(folder, names)) return false;
    Walk(names, out);
  }
  if (!Split(text, names)) return false;
  Walk(names, out);
  return true;
}

bool Same(const Names& a, const Names& b) {
  if (a.size() != b.size() || Climbs(a) || Climbs(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].Equals(b[i])) return false;
  return true;
}

bool Same(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  Names na, nb;
  return Split(a, na) && Split(b, nb) && SameTop(a, b) && Same(na, nb);
}

bool Below(SeqPtr<WCHAR> root, SeqPtr<WCHAR> path, Names& below) {
  below.clear();
  Names r;
  if (!SameTop(root, path) || !Split(root, r) || !Split(path, below)) return false;
  if (Climbs(r) || Climbs(below) || below.size() < r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (!r[i].Equals(below[i])) return false;
  // Root "/srv" and path "/srv/a" leave "a"; the root itself leaves no names and is still true.
  // Read below only on true, as a refusal can leave path's names in it.
  below.erase(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(r.size()));
  return true;
}

bool Within(SeqPtr<WCHAR> root, SeqPtr<WCHAR> path) {
  Names below;
  return Below(root, path, below);
}

}  // namespace KroSftpPath

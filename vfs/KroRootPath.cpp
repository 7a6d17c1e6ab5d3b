#include "vfs/KroRootPath.h"

namespace KroRootPath {

namespace {

// "." and "..": the only names made of dots that the walk resolves; a
// longer run of dots is a name like any other.
bool IsDotOrDotDot(SeqPtr<WCHAR> segment) {
  return (segment.size() == 1 || segment.size() == 2) && segment[0] == u'.' && segment.back() == u'.';
}

// True when path ends in "/" or "/.": it names a folder, or nothing.
bool EndsAsFolder(SeqPtr<WCHAR> path) {
  if (path.empty()) return false;
  if (path.back() == u'/') return true;
  return path.size() >= 2 && path.back() == u'.' && path[path.size() - 2] == u'/';
}

// True when the walk would give p back unchanged: p starts with "/" and uses
// only "/" as separator, and has no empty segment, no "." or ".." segment,
// and no trailing "/" (unless it is "/").
bool IsCanonical(SeqPtr<WCHAR> p) {
  if (p.size() == 1) return true;
  uint64_t begin = 1;
  for (uint64_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != u'/') continue;
    if (i == begin || IsDotOrDotDot(SeqPtr<WCHAR>(p.data() + begin, i - begin))) return false;
    begin = i + 1;
  }
  return true;
}

}  // namespace

bool IsAbsolute(SeqPtr<WCHAR> path) { return !path.empty() && path[0] == u'/'; }

bool Sanitize(SeqPtr<WCHAR> path, SeqPtr<WCHAR> homePath, ncwstring& out, bool* folderMark) {
  if (folderMark) *folderMark = EndsAsFolder(path);
  // The joined text is built in out: most paths are canonical already and
  // are then done without a second buffer or a walk.
  out.clear();
  if (IsAbsolute(path)) {
    out.assign(path);
  } else {
    out.reserve(homePath.size() + 1 + path.size());
    out.assign(homePath);
    if (!path.empty()) {
      if (!out.empty() && out.back() != u'/') out.push_back(u'/');
      out.append(path);
    }
  }
  if (out.empty() || out[0] != u'/') return false;
  if (IsCanonical(out.AsSeq())) {
    if (folderMark && out.size() == 1) *folderMark = false;
    return true;
  }
  const ncwstring text(out.AsSeq());

  // Walk the segments after the leading "/". The kept segments form a stack
  // in out; ".." pops the last kept one (never the leading "/"), "." and
  // every empty segment vanish. This is the same as removing each such
  // segment with the "/" that follows it and continuing at the same place.
  // "\", ":" and a longer run of dots are characters of a name: every
  // segment other than "." and ".." stays exactly as it was sent.
  out.clear();
  out.push_back(u'/');
  SeqPtr<WCHAR> rest = text.AsSeq();
  rest.Skip(1);
  while (!rest.empty()) {
    SeqPtr<WCHAR> segment = rest.TakeUntil(u'/');
    rest.Skip(1);
    if (segment.empty()) continue;
    if (IsDotOrDotDot(segment)) {
      if (segment.size() == 2 && out.size() > 1) {
        uint64_t cut = out.rfind(u'/');
        out.erase(cut == 0 ? 1 : cut);
      }
      continue;
    }
    if (out.size() > 1) out.push_back(u'/');
    out.append(segment);
  }

  if (folderMark && out.size() == 1) *folderMark = false;
  return true;
}

bool MountCovers(SeqPtr<WCHAR> mountPath, SeqPtr<WCHAR> path) {
  const uint64_t m = mountPath.size();
  const uint64_t p = path.size();
  if (m == 1 && mountPath[0] == u'/') return true;
  if (m > p) return false;
  if (m < p && path[m] != u'/') return false;
  return SeqPtr<WCHAR>(path.data(), m).Equals(mountPath);
}

void SplitAtMount(SeqPtr<WCHAR> path, SeqPtr<WCHAR> mountPath, ncwstring& full, ncwstring& provider) {
  if (mountPath.size() == 1 && mountPath[0] == u'/') {
    full.assign(path);
    provider.assign(path);
    return;
  }
  full.assign(mountPath);
  if (mountPath.size() >= path.size()) {
    provider.assign(u"/");
    return;
  }
  SeqPtr<WCHAR> rest(path.data() + mountPath.size(), path.size() - mountPath.size());
  provider.assign(rest);
  full.append(rest);
}

bool HasNul(SeqPtr<WCHAR> path) {
  for (WCHAR c : path)
    if (c == 0) return true;
  return false;
}

bool IsMountRoot(SeqPtr<WCHAR> providerPath) { return providerPath.size() == 1 && providerPath[0] == u'/'; }

uint64_t HandleIndexWidth(uint64_t count) {
  uint64_t width = 1;
  while (width < 8 && (count >> (8 * width)) != 0) ++width;
  return width;
}

SplitHandle SplitRootHandle(SeqPtr<unsigned char> handle, uint64_t width, uint64_t count) {
  SplitHandle r;
  if (width == 0 || width > 8 || handle.size() < width) return r;
  uint64_t index = 0;
  for (uint64_t i = 0; i < width; ++i) index |= uint64_t(handle[i]) << (8 * i);
  r.index = index;
  if (index < count) {
    r.hasProviderHandle = true;
    r.providerHandle = SeqPtr<unsigned char>(handle.data() + width, handle.size() - width);
  }
  return r;
}

ncwstring ComposeRealPath(SeqPtr<WCHAR> original, const QtVectS<QtStr>* composePaths) {
  ncwstring joined;
  if (composePaths) {
    for (uint64_t i = 0; i < composePaths->Size(); ++i) {
      const QtStr* entry = composePaths->At(i);
      if (!joined.empty()) joined.push_back(u'/');
      if (entry) joined.append(entry->AsSeq());
    }
  }
  if (joined.empty()) return ncwstring(original);
  if (joined[0] == u'/' || original.empty()) return joined;
  ncwstring r(original);
  r.push_back(u'/');
  r.append(joined.AsSeq());
  return r;
}

}  // namespace KroRootPath

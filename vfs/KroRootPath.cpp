#include "vfs/KroRootPath.h"

namespace KroRootPath {

namespace {

bool IsAsciiLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsSlash(WCHAR c) { return c == u'/' || c == u'\\'; }

bool OnlyDots(SeqPtr<WCHAR> segment) {
  for (WCHAR c : segment)
    if (c != u'.') return false;
  return true;
}

}  // namespace

bool IsAbsolute(SeqPtr<WCHAR> path) {
  if (path.empty()) return false;
  if (IsSlash(path[0])) return true;
  return path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == u':' && IsSlash(path[2]);
}

bool Sanitize(SeqPtr<WCHAR> path, SeqPtr<WCHAR> homePath, ncwstring& out) {
  ncwstring text;
  if (IsAbsolute(path)) {
    if (!IsSlash(path[0])) text.push_back(u'/');
    text.append(path);
  } else {
    text.assign(homePath);
    if (!path.empty()) {
      if (!text.empty() && text.back() != u'/') text.push_back(u'/');
      text.append(path);
    }
  }
  for (uint64_t i = 0; i < text.size(); ++i)
    if (text[i] == u'\\') text[i] = u'/';
  if (text.empty() || text[0] != u'/') return false;

  // Walk the segments after the leading "/". The kept segments form a stack
  // in out; ".." pops the last kept one (never the leading "/"), every other
  // segment made only of dots and every empty segment vanishes. This is the
  // same as removing each such segment with the "/" that follows it and
  // continuing at the same place.
  out.clear();
  out.reserve(text.size());
  out.push_back(u'/');
  SeqPtr<WCHAR> rest = text.AsSeq();
  rest.Skip(1);
  while (!rest.empty()) {
    SeqPtr<WCHAR> segment = rest.TakeUntil(u'/');
    rest.Skip(1);
    if (segment.empty()) continue;
    if (OnlyDots(segment)) {
      if (segment.size() == 2 && out.size() > 1) {
        uint64_t cut = out.rfind(u'/');
        out.erase(cut == 0 ? 1 : cut);
      }
      continue;
    }
    if (out.size() > 1) out.push_back(u'/');
    out.append(segment);
  }

  // A drive letter loses its colon: /C: is /C, /C:/x is /C/x, /C:x stays.
  if (out.size() >= 3 && IsAsciiLetter(out[1]) && out[2] == u':' && (out.size() == 3 || out[3] == u'/'))
    out.erase(2, 1);
  return true;
}

bool MountCovers(SeqPtr<WCHAR> mountPath, SeqPtr<WCHAR> path) {
  const uint64_t m = mountPath.size();
  const uint64_t p = path.size();
  if (m == 1 && mountPath[0] == u'/') return true;
  if (m > p) return false;
  if (m < p && path[m] != u'/') return false;
  return CompareSeq(SeqPtr<WCHAR>(path.data(), m), mountPath, SeqCmpOrdinalNoCase) == 0;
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

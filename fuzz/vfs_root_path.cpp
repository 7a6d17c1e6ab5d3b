// The root's path rules under arbitrary client paths: the canonical form is
// the one a plain walk of the segments gives (every name kept exactly as
// sent, letter case, "\\", ":" and drive forms included; "." and ".."
// resolved as steps), and its own canonical form; the chosen mount covers
// the path in its exact spelling and no longer mount does; the path a
// provider sees is canonical and together with the mount path spells the
// client's path.
// Input: a byte choosing the home path, a byte choosing the mount table,
// then the path: printable ASCII as it stands, a byte of 0xF0 or more takes
// the next two bytes as one UTF-16 unit, and any other byte picks from a
// small alphabet that holds every separator, dots, drive letters, U+0000
// and a letter whose upper case is ASCII. The same bytes are also
// split as a root handle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "vfs/KroRootPath.h"

namespace {

using U16 = std::u16string;

SeqPtr<WCHAR> View(const U16& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }

bool IsDotStep(const U16& segment) { return segment == u"." || segment == u".."; }

bool Canonical(const ncwstring& p) {
  if (p.empty() || p[0] != u'/') return false;
  if (p.size() == 1) return true;
  if (p.back() == u'/') return false;
  uint64_t start = 1;
  for (uint64_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == u'/') {
      if (i == start) return false;  // empty segment
      if (IsDotStep(U16(p.data() + start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// The walk as a Linux path reads it: a path that does not start with "/"
// is below home; "/" alone separates; "." stays, ".." leaves the last name
// kept (never above "/"); every other segment is a name, unchanged.
U16 Walk(const U16& path, const U16& home) {
  const U16 text = !path.empty() && path[0] == u'/' ? path : path.empty() ? home : home + u"/" + path;
  std::vector<U16> kept;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'/') continue;
    const U16 segment = text.substr(start, i - start);
    start = i + 1;
    if (segment.empty() || segment == u".") continue;
    if (segment == u"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  U16 out;
  for (const U16& k : kept) out += u"/" + k;
  return out.empty() ? U16(u"/") : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::vector<U16> homes = {u"/", u"/home/u", u"/C:/x", u"/data/in"};
  static const std::vector<std::vector<U16>> tables = {
      {u"/", u"/data", u"/data/in"},
      {u"/a/b", u"/c", u"/DATA"},
      {u"/data", u"/", u"/Data", u"/C"},
      {u"/x"},
  };
  static const char16_t alphabet[] = {u'/', u'\\', u'.', u'a', u'D', u'd', u':', u'C', u'\0', u'x', u' ', 0x017F};
  const U16& home = homes[data[0] % homes.size()];
  const std::vector<U16>& mounts = tables[data[1] % tables.size()];
  U16 path;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] >= 0x20 && data[i] < 0x7F) {
      path.push_back(static_cast<char16_t>(data[i]));
    } else if (data[i] >= 0xF0 && i + 2 < size) {
      path.push_back(static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8)));
      i += 2;
    } else {
      path.push_back(alphabet[data[i] % (sizeof alphabet / sizeof alphabet[0])]);
    }
  }

  ncwstring sane;
  KRO_FUZZ_CHECK(KroRootPath::Sanitize(View(path), View(home), sane));
  KRO_FUZZ_CHECK(Canonical(sane));
  const U16 walked = Walk(path, home);
  KRO_FUZZ_CHECK(sane.compare(ncwstring(View(walked))) == 0);
  ncwstring again;
  KRO_FUZZ_CHECK(KroRootPath::Sanitize(sane, u"/elsewhere", again));
  KRO_FUZZ_CHECK(again.compare(sane) == 0);

  const uint64_t idx =
      KroRootPath::FindMount(sane, mounts.size(), [&](uint64_t i) { return View(mounts[i]); });
  for (uint64_t i = 0; i < mounts.size(); ++i) {
    const bool covers = KroRootPath::MountCovers(View(mounts[i]), sane);
    // A mount covers the path when it spells the path's start exactly, up
    // to a "/" or the end: no other letter case, no other form.
    const U16& m = mounts[i];
    const bool spelled = m == u"/" || (walked.compare(0, m.size(), m) == 0 &&
                                       (walked.size() == m.size() || (walked.size() > m.size() && walked[m.size()] == u'/')));
    KRO_FUZZ_CHECK(covers == spelled);
    if (idx == KroRootPath::kNoMount) {
      KRO_FUZZ_CHECK(!covers);
    } else if (covers) {
      KRO_FUZZ_CHECK(mounts[i].size() <= mounts[idx].size());
      if (i > idx) KRO_FUZZ_CHECK(mounts[i].size() < mounts[idx].size());
    }
  }
  if (idx != KroRootPath::kNoMount) {
    const U16& m = mounts[idx];
    KRO_FUZZ_CHECK(KroRootPath::MountCovers(View(m), sane));
    KRO_FUZZ_CHECK(m == u"/" || walked.compare(0, m.size(), m) == 0);
    ncwstring full, provider;
    KroRootPath::SplitAtMount(sane, View(m), full, provider);
    KRO_FUZZ_CHECK(Canonical(provider));
    KRO_FUZZ_CHECK(Canonical(full));
    KRO_FUZZ_CHECK(full.size() == sane.size());
    if (m == u"/") {
      KRO_FUZZ_CHECK(full.compare(sane) == 0 && provider.compare(sane) == 0);
    } else {
      ncwstring joined(View(m));
      if (!KroRootPath::IsMountRoot(provider)) joined.append(provider.AsSeq());
      KRO_FUZZ_CHECK(joined.compare(full) == 0);
      KRO_FUZZ_CHECK(full.compare(sane) == 0);
    }
  }

  const uint64_t width = 1 + data[0] % 3;
  const uint64_t count = 1 + data[1];
  KroRootPath::SplitHandle split = KroRootPath::SplitRootHandle(SeqPtr<unsigned char>(data, size), width, count);
  if (size < width) {
    KRO_FUZZ_CHECK(split.index == KroRootPath::kNoMount && !split.hasProviderHandle);
  } else {
    KRO_FUZZ_CHECK(split.hasProviderHandle == (split.index < count));
    if (split.hasProviderHandle)
      KRO_FUZZ_CHECK(split.providerHandle.data() == data + width && split.providerHandle.size() == size - width);
  }
  return 0;
}

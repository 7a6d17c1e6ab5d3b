// Paths and handles as the file-system root sees them.
//
// Every client path is first brought into the one canonical form of the
// virtual tree (Sanitize): it starts with "/", uses "/" as its only
// separator, has no empty segment, no "." or ".." segment and no trailing
// "/" (except "/" itself); ".." never climbs above "/". Every other segment
// is a name and stays exactly as sent: "\" and ":" are characters of a
// name, "C:" is a name like any other, and a segment of three or more dots
// is a name, as Linux reads them all. A path that ends in "/" or "/." must
// name a folder: Sanitize reports it beside the canonical path. The mount
// that serves a canonical path is the one with the longest mount path that
// equals the path or is a prefix of it ending just before a "/", compared
// unit by unit (letter case counts, as in any Linux path); the later of two
// equal mount paths wins. The
// provider of that mount sees the rest of the path, which again starts with
// "/" and can therefore never name anything outside the mount.
//
// A root handle is the serving mount's index in `width` bytes, least
// significant first, followed by the provider's own handle bytes; handles
// whose index equals the number of mounts belong to the root itself.
//
// These are plain functions over texts and bytes; StrellKroRoot wraps them
// around its home path and mount table.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/QtVect.h"
#include "framework/quanta/QtStr.h"

namespace KroRootPath {

// The index of "no mount" (all ones).
constexpr uint64_t kNoMount = ~uint64_t(0);

// True when path starts with "/". Nothing else is absolute: "C:/x" is the
// name "C:" and below it, relative to the home path.
bool IsAbsolute(SeqPtr<WCHAR> path);

// The canonical virtual path of path. A relative path is taken below
// homePath (an empty path is homePath itself). With folderMark, whether the
// path ends in "/" or "/." and its canonical form is not "/" (the provider
// is then told that only a folder may answer). Returns false, leaving out
// unspecified, only when the text does not start with "/" before the walk,
// which an absolute path never causes: only an empty or relative homePath.
bool Sanitize(SeqPtr<WCHAR> path, SeqPtr<WCHAR> homePath, ncwstring& out, bool* folderMark = nullptr);

// True when a mount path m is a candidate for the canonical path p: equal
// length, the mount "/", or p continues with "/" right after m. The
// characters must be the same, letter case included.
bool MountCovers(SeqPtr<WCHAR> mountPath, SeqPtr<WCHAR> path);

// The index of the mount that serves the canonical path, or kNoMount.
// mountAt(i) gives the canonical mount path of mount i (0 <= i < count).
template <class MountAt>
uint64_t FindMount(SeqPtr<WCHAR> path, uint64_t count, MountAt&& mountAt) {
  uint64_t best = kNoMount;
  uint64_t bestLen = 0;
  for (uint64_t i = 0; i < count; ++i) {
    SeqPtr<WCHAR> m = mountAt(i);
    if (best != kNoMount && m.size() < bestLen) continue;
    if (!MountCovers(m, path)) continue;
    best = i;
    bestLen = m.size();
  }
  return best;
}

// Splits the canonical path at the mount path that serves it: provider is
// the path inside the mount ("/" for the mount point itself, the whole path
// for the mount "/"), full the path with its mount part spelled as the mount
// path is configured (for the mount point itself, the mount path). As a
// mount path matches only in its own spelling, full is the path as given.
void SplitAtMount(SeqPtr<WCHAR> path, SeqPtr<WCHAR> mountPath, ncwstring& full, ncwstring& provider);

// True when the text holds U+0000 anywhere. Such a path is refused before
// any provider sees it: a provider that hands the text to a C interface
// would stop at the NUL and act on a different name.
bool HasNul(SeqPtr<WCHAR> path);

// True when a provider path names the root of its mount ("/"): the mount
// point itself, which no request may remove or change.
bool IsMountRoot(SeqPtr<WCHAR> providerPath);

// The number of bytes of the handler index in root handles for count
// handlers: the smallest N with count < 256^N (at least 1).
uint64_t HandleIndexWidth(uint64_t count);

// A root handle split into its handler index and the provider's handle.
struct SplitHandle {
  // kNoMount when the handle is shorter than the index; otherwise the index
  // as written, which may be at or above the number of handlers.
  uint64_t index = kNoMount;
  // Set only when index is below the number of handlers: the bytes after
  // the index (possibly none).
  bool hasProviderHandle = false;
  SeqPtr<unsigned char> providerHandle;
};
SplitHandle SplitRootHandle(SeqPtr<unsigned char> handle, uint64_t width, uint64_t count);

// The path a real-path query asks for: the compose paths joined with "/"
// (each entry after the first preceded by "/"); a non-empty join replaces
// original when it starts with "/" or original is empty, and is otherwise
// appended to original after a "/". Without entries, or with only empty
// ones, original as sent.
ncwstring ComposeRealPath(SeqPtr<WCHAR> original, const QtVectS<QtStr>* composePaths);

}  // namespace KroRootPath

// Small helpers around QtKroRequest that every file-system component uses:
// the typed view of a request's content, the handles and paths a request
// names, and a batch of one request.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "framework/QtVect.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroRequest.h"

// The request's content as a T, or null when the content is null or of
// another class.
template <class T>
const T* KroCast(const QtKroRequest& request) {
  return request.m_content.template DynCast<T>();
}

// Up to two references named by a request, in the order the request type
// gives them. A member the request leaves null is listed as null.
template <class T>
struct KroRequestRefs {
  RefPtrConst<T> items[2];
  uint32_t count = 0;

  void Add(const RefPtrConst<T>& p) {
    if (count < 2) items[count++] = p;
  }
  // The item, or null past the end.
  const T* At(uint32_t i) const { return i < count ? items[i].Get() : nullptr; }
};

using KroRequestHandles = KroRequestRefs<QtBytes>;
using KroRequestPaths = KroRequestRefs<QtStr>;

// What a path of a request names, for the providers' path checks.
enum class KroPathKind : uint32_t { Any = 0, Directory = 1, File = 2 };

// The handles a request names: m_handle of Close, Read, Write, FStat,
// FSetStat, ReadDir, Block, Unblock, TextSeek, CheckFileHandle, FSync and
// FStatvfs; the read and then the write handle of DataCopy; the handle of a
// NativePath by handle; none for every other type.
KroRequestHandles ExtractRequestHandles(const QtKroRequest& request);

// The paths a request names, and in kind what they name; kind is left
// unchanged for a request that names no path. Link lists the new link path
// first, Rename the old path, FileCopy the source.
KroRequestPaths ExtractRequestPaths(const QtKroRequest& request, KroPathKind& kind);
inline KroRequestPaths ExtractRequestPaths(const QtKroRequest& request) {
  KroPathKind ignored = KroPathKind::Any;
  return ExtractRequestPaths(request, ignored);
}

// True when the request's path number `index` (in ExtractRequestPaths'
// order) names what the request makes or moves to: the path of MkDir, of
// an Open that may create, the new path of Rename, the new link (and a
// symbolic link's target text) of Link, the destination of FileCopy.
// False for a path the request only looks up.
bool KroRequestMakesName(const QtKroRequest& request, uint32_t index);

// Whether a name from the listing of a mount that no Windows layer stands
// between (a remote server, an event handler, a plug-in module) can stand
// in a listing here: any name Linux allows (not empty, neither "." nor "..",
// no "/" and no U+0000), in whole UTF-16. A surrogate without its partner
// stands for bytes that were no UTF-8, which no client's codec carries.
bool KroIsListableName(SeqPtr<WCHAR> name);

// A name that a listing leaves out, as its log record shows it: U+0000 as
// "\x00", a surrogate without its partner in U+DC80..U+DCFF (a byte that
// was no UTF-8) as "\xHH", any other one as "\uHHHH"; the rest as it is.
basic_ncstring<WCHAR> KroShownName(SeqPtr<WCHAR> name);

// A new batch that holds just this request.
RefPtr<QtVect<QtKroRequest>> MakeRequestBatch(const RefPtrConst<QtKroRequest>& request);

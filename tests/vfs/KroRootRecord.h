// Records, for the root's scenario tests, every request a test provider
// receives with what matters to the root: its type, its paths or handles
// and the members the root rewrites ("Stat /x flags=0x5 follow=1").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "tests/vfs/KroRootFixture.h"
#include "vfs/KroRequestHelpers.h"

namespace kroroot {

// A path for a test's message: U+0000 shows as "\0".
inline std::string Shown16(SeqPtr<WCHAR> s) {
  std::string out;
  for (WCHAR c : s) {
    if (c == 0)
      out += "\\0";
    else
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

inline std::string Describe(const QtKroRequest& r) {
  std::string d = N(LookupKroRequestTypeName(static_cast<uint32_t>(r.m_type)));
  KroRequestPaths paths = ExtractRequestPaths(r);
  for (uint32_t i = 0; i < paths.count; ++i) d += " " + (paths.At(i) ? Shown16(paths.At(i)->AsSeq()) : "<null>");
  KroRequestHandles handles = ExtractRequestHandles(r);
  for (uint32_t i = 0; i < handles.count; ++i) d += " h" + (handles.At(i) ? Hex(handles.At(i)->GetData()) : "<null>");
  char buf[64];
  if (const QtKroStat* s = KroCast<QtKroStat>(r)) {
    std::snprintf(buf, sizeof buf, " flags=0x%x follow=%d", s->m_flags, s->m_followSymlink ? 1 : 0);
    d += buf;
  } else if (const QtKroSetStat* ss = KroCast<QtKroSetStat>(r)) {
    d += " type=" + std::to_string(static_cast<uint32_t>(ss->m_reqPathType));
  } else if (const QtKroRename* rn = KroCast<QtKroRename>(r)) {
    std::snprintf(buf, sizeof buf, " flags=0x%x type=%u", rn->m_flags, static_cast<uint32_t>(rn->m_reqPathType));
    d += buf;
  } else if (const QtKroLink* ln = KroCast<QtKroLink>(r)) {
    d += std::string(ln->m_symlink ? " symbolic" : " hard") +
         " type=" + std::to_string(static_cast<uint32_t>(ln->m_reqPathType));
  } else if (const QtKroFileCopy* fc = KroCast<QtKroFileCopy>(r)) {
    d += fc->m_overwrite ? " overwrite=1" : " overwrite=0";
  } else if (const QtKroRealPath* rp = KroCast<QtKroRealPath>(r)) {
    d += " control=" + std::to_string(static_cast<uint32_t>(rp->m_controlByte));
    if (rp->m_composePaths) d += " compose=" + std::to_string(rp->m_composePaths->Size());
  }
  if (r.m_internal) d += " internal";
  return d;
}

// Every request the provider of state receives goes to out as Describe
// tells it; then answer (when given) may answer it and return true, else
// the test provider answers as it always does.
inline void Record(ProviderState& state, std::vector<std::string>& out,
                   std::function<bool(TestProvider&, const QtKroRequest&)> answer = nullptr) {
  state.script = [&out, answer](TestProvider& tp, const QtKroRequest& r) {
    out.push_back(Describe(r));
    return answer ? answer(tp, r) : false;
  };
}

// Answers RealPath with a name equal to the path the provider received
// and the given attributes.
inline std::function<bool(TestProvider&, const QtKroRequest&)> EchoRealPath(RefPtrConst<QtKroAttrs> attrs = nullptr) {
  return [attrs](TestProvider& tp, const QtKroRequest& r) {
    const QtKroRealPath* rp = KroCast<QtKroRealPath>(r);
    if (!rp) return false;
    tp.SendNameResponse(r, RefPtrConst<QtKroName>(new QtKroName(
                               rp->m_originalPath, attrs ? attrs : RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
    return true;
  };
}

}  // namespace kroroot

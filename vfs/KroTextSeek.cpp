/*
 * Finds a line's start by counting newline sequences through the blocks the caller delivers, and
 * logs and answers only once the scan is over.
 */
#include "vfs/KroTextSeek.h"

#include "base/Ensure.h"
#include "fsproto/QtKroTextSeek.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/StrellKro.h"

uint64_t KroTextSeek::Handle(const Param& p) {
  KRO_ENSURE_TEXT(p.m_newline.size(), "param.m_newline.size()", "KroTextSeek::Handle");
  const auto* content = KroCast<QtKroTextSeek>(p.m_request.GetRef());
  uint64_t lines = content ? content->m_lineNumber : 0;
  uint64_t offset = 0;
  size_t matched = 0;
  const auto* nl = reinterpret_cast<const unsigned char*>(p.m_newline.data());
  const size_t nlSize = p.m_newline.size();
  bool end = false;
  while (lines > 0 && !end) {
    Read r = p.m_read();
    end = r.m_last || r.m_data.n_ == 0;
    uint64_t i = 0;
    for (; i < r.m_data.n_ && lines > 0; ++i) {
      const unsigned char c = r.m_data.p_[i];
      if (c == nl[matched]) {
        ++matched;
      } else {
        // The byte that breaks a match may begin the next one: in CR CR LF the second CR keeps
        // matched at 1.
        matched = c == nl[0] ? 1 : 0;
      }
      if (matched == nlSize) {
        --lines;
        matched = 0;
      }
    }
    offset += i;
  }
  const bool eof = lines > 0;
  if (p.m_log) {
    KroRequestPaths paths;
    paths.Add(p.m_path);
    OwnPtr<KroLog> log = KroLog::ForRequestSuccess(*p.m_component, paths, p.m_request.GetRef(), 4);
    log->AddOffset(offset);
    if (eof) log->AddStatusCode(static_cast<uint32_t>(KroStatusCode::Eof));
    p.m_log(*log);
  }
  p.m_component->SendStatus(p.m_request.GetRef(),
                            static_cast<uint32_t>(eof ? KroStatusCode::Eof : KroStatusCode::Ok));
  return offset;
}

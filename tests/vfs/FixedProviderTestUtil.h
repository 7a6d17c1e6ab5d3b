// Helpers of the tests of the null and virtual-directory providers: serve a
// list of requests through the provider driver and describe each request's
// log record and answer as one line of text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "tests/vfs/ProviderDriver.h"

namespace vfstest {

// "a<valid flags>/t<type>", or "null".
inline std::string DescribeAttrs(const QtKroAttrs* a) {
  if (!a) return "null";
  return "a" + std::to_string(a->m_validAttrFlags) + "/t" + std::to_string(static_cast<uint32_t>(a->m_type));
}

// One line per kind of answer: "status <code> <message>", "handle <hex>
// <created>", "name <path> <attrs>", "names <n1> <attrs>, ... eol=<0|1>",
// "attrs <attrs>", "space ...", "statvfs ...".
inline std::string DescribeAnswer(const QtKroResponse& r) {
  const Quantum* c = r.m_content.Get();
  if (const QtKroStatus* s = dynamic_cast<const QtKroStatus*>(c))
    return "status " + std::to_string(static_cast<uint32_t>(s->m_statusCode)) + " " +
           (s->m_errorMessage ? N(s->m_errorMessage->AsSeq()) : "null");
  if (const QtKroHandle* h = dynamic_cast<const QtKroHandle*>(c))
    return "handle " + (h->m_handle ? Hex(h->m_handle->GetData()) : "null") + " " + std::to_string(h->m_createdNewFile);
  if (const QtKroName* n = dynamic_cast<const QtKroName*>(c))
    return "name " + (n->m_fileName ? N(n->m_fileName->AsSeq()) : "null") + " " + DescribeAttrs(n->m_attrs.Get());
  if (const QtKroNames* ns = dynamic_cast<const QtKroNames*>(c)) {
    std::string s = "names";
    for (uint64_t i = 0; ns->m_names && i < ns->m_names->Size(); ++i) {
      const QtKroName* n = ns->m_names->At(i);
      s += std::string(i ? ", " : " ") + N(n->m_fileName->AsSeq()) + " " + DescribeAttrs(n->m_attrs.Get());
    }
    return s + " eol=" + std::to_string(ns->m_endOfList);
  }
  if (const QtKroAttrs* a = dynamic_cast<const QtKroAttrs*>(c)) return "attrs " + DescribeAttrs(a);
  if (const QtKroSpaceAvailReply* s = dynamic_cast<const QtKroSpaceAvailReply*>(c))
    return "space " + std::to_string(s->m_bytesOnDevice) + " " + std::to_string(s->m_unusedBytesOnDevice) + " " +
           std::to_string(s->m_bytesAvailableToUser) + " " + std::to_string(s->m_unusedBytesAvailableToUser) + " " +
           std::to_string(s->m_bytesPerAllocationUnit);
  if (const QtKroStatvfsReply* v = dynamic_cast<const QtKroStatvfsReply*>(c))
    return "statvfs bsize=" + std::to_string(v->m_bsize) + " frsize=" + std::to_string(v->m_frsize) +
           " blocks=" + std::to_string(v->m_blocks) + " bfree=" + std::to_string(v->m_bfree) +
           " bavail=" + std::to_string(v->m_bavail) + " files=" + std::to_string(v->m_files) +
           " ffree=" + std::to_string(v->m_ffree) + " favail=" + std::to_string(v->m_favail) +
           " fsid=" + std::to_string(v->m_fsid) + " flag=" + std::to_string(v->m_flag) +
           " namemax=" + std::to_string(v->m_namemax);
  return c ? std::string(c->GetTypeId().data(), c->GetTypeId().size()) : "null";
}

// What one request left: its log record ("<code>: <items after desc>", or
// "" when none came) and its answer.
struct Exchange {
  std::string log;
  std::string answer;
};

inline std::string DescribeLog(const QtKroLog& l) {
  return std::to_string(static_cast<uint32_t>(l.m_code)) + ": " + RenderEncoded(l.m_data->GetData(), true);
}

// Serves each request after the provider's init, one batch per request,
// waiting for its answer before the next, then ends the input. Returns the
// exchanges in request order; `seen` receives everything, init records and
// errors included.
template <class Make>
std::vector<Exchange> ServeEach(StrellKroProvider* provider, RefPtr<QtNameValueTree> settings, Make make,
                                Seen* seen = nullptr, const char16_t* name = u"kroTest@/data") {
  std::vector<Exchange> out;
  Seen all = RunDriver(
      provider,
      [&](Driver& d) {
        d.Init(settings);
        const std::vector<RefPtr<QtKroRequest>> requests = make(d);
        for (const RefPtr<QtKroRequest>& r : requests) {
          const size_t logsBefore = d.seen.logs.size();
          const size_t respBefore = d.seen.responses.size();
          d.Send({r});
          while (d.seen.responses.size() == respBefore && d.Next()) {
          }
          Exchange e;
          for (size_t i = logsBefore; i < d.seen.logs.size(); ++i)
            if (static_cast<uint32_t>(d.seen.logs[i]->m_code) / 1000 != 11)  // records of the init
              e.log += (e.log.empty() ? "" : " || ") + DescribeLog(d.seen.logs[i].GetRef());
          if (d.seen.responses.size() > respBefore) e.answer = DescribeAnswer(d.seen.responses.back().GetRef());
          out.push_back(e);
        }
        d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
        d.Drain();
      },
      name);
  if (seen) *seen = all;
  return out;
}

}  // namespace vfstest

// The records and answers of the providers whose content is fixed (the null
// provider and the virtual-directory provider): every request leaves one
// log record, built from the provider, with a "parameters" group and the
// request's own items, and is answered after the record went out.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroRequest.h"
#include "vfs/KroLog.h"
#include "vfs/StrellKro.h"

namespace KroFixedAnswers {

// The "result" texts of the records.
inline constexpr const WCHAR* kPathMissing = u"The path requested does not exist.";
inline constexpr const WCHAR* kNoFileAccess = u"File access is not supported by this provider.";
inline constexpr const WCHAR* kNoWriteAccess = u"Write access is not supported by this provider.";
inline constexpr const WCHAR* kInvalidHandle = u"The handle is invalid.";
inline constexpr const WCHAR* kInvalidHandles = u"The read and write handles are invalid.";
inline constexpr const WCHAR* kNotALink = u"The path specified is not a symbolic link.";

// The text of a member that may be null.
inline SeqPtr<WCHAR> TextOf(const RefPtrConst<QtStr>& text) { return text ? text->AsSeq() : SeqPtr<WCHAR>(); }

// The success record of the request's type: "parameters", then what items
// adds.
template <class Items>
void LogSuccess(StrellKro& provider, const QtKroRequest& request, Items&& items) {
  KroLog log(provider, KroLogCodeOfRequest(request), 10);
  log.AddParameters();
  items(log);
  provider.SendLog(request, log);
}

// The failure record of the request's type (200 above its success code):
// "parameters", what items adds, "statusCode" and "result" = result. Then
// the answer: status with its standard text, or with statusText when given.
template <class Items>
void Refuse(StrellKro& provider, const QtKroRequest& request, uint32_t status, SeqPtr<WCHAR> result, Items&& items,
            SeqPtr<WCHAR> statusText = SeqPtr<WCHAR>()) {
  KroLog log(provider, KroLogCodeOfRequest(request) + 200, 12);
  log.AddParameters();
  items(log);
  log.AddStatusCode(status);
  log.AddResultText(result);
  provider.SendLog(request, log);
  if (statusText.empty())
    provider.SendStatus(request, status);
  else
    provider.SendStatusWithText(request, status, statusText);
}

inline void Refuse(StrellKro& provider, const QtKroRequest& request, uint32_t status, SeqPtr<WCHAR> result) {
  Refuse(provider, request, status, result, [](KroLog&) {});
}

// An unsupported request type: OtherFailure with "request" = the type's
// name (or number), status 8.
void RefuseUnsupported(StrellKro& provider, const QtKroRequest& request);

}  // namespace KroFixedAnswers

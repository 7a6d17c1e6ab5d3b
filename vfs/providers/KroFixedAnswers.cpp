/*
 * Builds the one refusal shared by providers for request types they do not handle. The same status
 * goes into the record and the answer, so the two agree, and the record is sent first.
 */
#include "vfs/providers/KroFixedAnswers.h"

#include "fsproto/FsEnumNames.h"
#include "vfs/KroProviderTexts.h"

namespace KroFixedAnswers {

void RefuseUnsupported(StrellKro& provider, const QtKroRequest& request) {
  const uint32_t status = static_cast<uint32_t>(KroStatusCode::OpUnsupported);
  KroLog log(provider, static_cast<uint32_t>(KroLogCode::OtherFailure), 6);
  log.AddParameters();
  log.AddStr(u"request", KroRequestTypeName(static_cast<uint32_t>(request.m_type)).AsSeq(), 0);
  log.AddStatusCode(status);
  log.AddResultText(KroProviderTexts::kUnsupportedRequest);
  provider.SendLog(request, log);
  provider.SendStatus(request, status);
}

}  // namespace KroFixedAnswers

#include "ssh/transport/StrellSshSession.h"

#include "framework/QuantaStore.h"
#include "framework/StrellCtlST.h"

namespace {

bool IsBlank(WCHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

}  // namespace

RefPtr<QtStr> MakeSshVersionString(SeqPtr<WCHAR> appText) {
  uint64_t begin = 0, end = appText.size();
  while (begin < end && IsBlank(appText[begin])) ++begin;
  while (end > begin && IsBlank(appText[end - 1])) --end;
  const SeqPtr<WCHAR> trimmed(appText.data() + begin, end - begin);
  RefPtr<QtStr> line(new QtStr);
  line->reserve(trimmed.size() + 24);
  line->append(u"SSH-2.0-");
  for (const char* v = KRO_VERSION_TEXT; *v; ++v) line->push_back(static_cast<WCHAR>(*v));
  line->append(u" StrellSsh: ");
  line->append(trimmed);
  return line;
}

StrellSshSession::StrellSshSession()
    : m_inLifeline(this, QuantaStore::kDropAll),
      m_inDisconnectTimeoutError(this),
      m_inChannelError(this),
      m_inRequestHandlerError(this),
      m_inObfsStatus(this),
      m_inVersionVerify(this),
      m_inUnimplemented(this),
      m_inDebug(this),
      m_inXeAddInfo(this),
      m_inUserAuthSuccess(this),
      m_outAlgs(this),
      m_outObfuscation(this),
      m_outLocalVersion(this),
      m_outAbort(this),
      m_outStreamError(this),
      m_outOptions(this),
      m_outDebugOptions(this),
      m_outSendRequest(this),
      m_outAddRequestHandlerFactory(this),
      m_outRemoveRequestHandlerFactory(this),
      m_outSendChannelOpen(this),
      m_outAddRemoteChannelFactory(this),
      m_outRemoveRemoteChannelFactory(this),
      m_outShutdownHigherLayers(this),
      m_outDisconnect(this),
      m_outBytesReceived(this),
      m_outBytesSent(this),
      m_outDecoderCount(this),
      m_outEncoderCount(this),
      m_inBytesReceived(this),
      m_inBytesSent(this),
      m_inDecoderCount(this),
      m_inEncoderCount(this) {}

void StrellSshSession::Run() {
  // From here on the counts travel from their sources to the consumers of
  // the paired out-ports without passing through the session.
  StrellCtlST* ctl = GetController();
  ctl->Bypass(&m_inBytesReceived, &m_outBytesReceived);
  ctl->Bypass(&m_inBytesSent, &m_outBytesSent);
  ctl->Bypass(&m_inDecoderCount, &m_outDecoderCount);
  ctl->Bypass(&m_inEncoderCount, &m_outEncoderCount);
  RunClient();
}

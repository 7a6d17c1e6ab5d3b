#include "ssh/client/SshClientSettings.h"

#include "ssh/client/logs/SshClientLog.h"

namespace SshClient {

basic_ncstring<WCHAR> Settings::UnsupportedAlgs::Describe() const {
  basic_ncstring<WCHAR> out(u"The following ");
  out.append(LogText::AlgKindText(m_algKind));
  out.append(u" algorithms are not supported: ");
  out.append(m_removedAlgs);
  out.append(u".");
  return out;
}

}  // namespace SshClient

/*
 * Prints presence or size in place of content: a null secret dumps as "null", an empty one as "<0
 * bytes>".
 */
#include "ssh/messages/SshWire.h"

ncwstring PresentAbsentText(bool present) { return ncwstring(present ? u"present" : u"absent"); }

namespace wire::ssh {

void SecretBytes::Dump(ncwstring& out, const Type& v, DumpIndent, bool) {
  if (!v) {
    out.append(u"null", 4);
    return;
  }
  out.push_back(u'<');
  AppendDecimal(out, v->GetData().size());
  out.append(u" bytes>", 7);
}

}  // namespace wire::ssh

// The option messages of a connection: session, channel and debug options,
// keep-alive, obfuscation and the reordering of host-key algorithms.
#include "ssh/messages/QtSshOptions.h"
#include "ssh/messages/QtSshChannelOptions.h"
#include "ssh/messages/QtSshDebugOptions.h"
#include "ssh/messages/QtSshRecvBasedKeepAliveTrigger.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "ssh/messages/QtSshObfsSeed.h"
#include "ssh/messages/QtSshObfsStatus.h"
#include "ssh/messages/QtSshReorderAlgs.h"

#include "framework/QuantumCodec.h"

// Defines the operations of the option messages, then helpers that build vendor-qualified names
// (base, "@", domain) and merge two comma-separated algorithm lists. ReorderAlgList splits both
// lists into views, settles the order on the views and copies characters only when it writes the
// result. The helpers share no state, and the domain is read from the environment at each call.
SSH_QUANTUM_DEFINE(QtSshOptions)
SSH_QUANTUM_DEFINE(QtSshChannelOptions)
SSH_QUANTUM_DEFINE(QtSshDebugOptions)
SSH_QUANTUM_DEFINE(QtSshRecvBasedKeepAliveTrigger)
SSH_QUANTUM_DEFINE(QtSshObfuscation)
SSH_QUANTUM_DEFINE(QtSshObfsSeed)
SSH_QUANTUM_DEFINE(QtSshObfsStatus)
SSH_QUANTUM_DEFINE(QtSshReorderAlgs)

#include "base/TextConv.h"
#include "platform/Environment.h"

ncstring SshVendorDomain() {
  ncwstring value;
  // The size query counts the terminating zero and gives 0 for a missing variable, so a result
  // above 1 means at least one character: 7 characters give 8.
  const DWORD need = GetEnvironmentVariableW(u"KRO_SSH_KEEPALIVE_DOMAIN", nullptr, 0);
  ncstring domain;
  if (need > 1) {
    value.resize(need - 1);
    // On success the call returns the length without the zero. Another result means the variable
    // changed between the two calls, and the domain stays empty for the fallback below.
    if (GetEnvironmentVariableW(u"KRO_SSH_KEEPALIVE_DOMAIN", value.buffer(), need) != need - 1 ||
        !Utf16ToUtf8(value.AsSeq(), domain))
      domain.clear();
  }
  if (domain.empty()) domain.assign(SeqPtr<char>("kroserver64.net"));
  return domain;
}

ncstring SshVendorName(SeqPtr<char> base) {
  ncstring name(base);
  name += "@";
  name += SshVendorDomain();
  return name;
}

ncstring SshKeepAliveRequestName() { return SshVendorName(SeqPtr<char>("keep-alive")); }

namespace {

// The names of a comma-separated list, in order; empty names are skipped.
datavect<SeqPtr<WCHAR>> SplitNames(SeqPtr<WCHAR> list) {
  datavect<SeqPtr<WCHAR>> names;
  uint64_t start = 0;
  // The extra pass at list.size() closes the last name, which has no comma after it. The views
  // point into list, which must outlive them.
  for (uint64_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != u',') continue;
    if (i > start) names.push_back(SeqPtr<WCHAR>(list.data() + start, i - start));
    start = i + 1;
  }
  return names;
}

bool Holds(const datavect<SeqPtr<WCHAR>>& names, SeqPtr<WCHAR> name) {
  for (uint64_t i = 0; i < names.size(); ++i)
    if (CompareSeq(names[i], name, SeqCmpBinary) == 0) return true;
  return false;
}

}  // namespace

// Takes the order from answer but the set of names from current: "a,b,c" with the answer "c,x,a"
// gives "c,a,b". Here x is dropped because current lacks it, and b follows as a leftover. An empty
// answer keeps the order of current.
ncwstring ReorderAlgList(SeqPtr<WCHAR> current, SeqPtr<WCHAR> answer) {
  const datavect<SeqPtr<WCHAR>> have = SplitNames(current);
  const datavect<SeqPtr<WCHAR>> want = SplitNames(answer);
  datavect<SeqPtr<WCHAR>> order;
  for (uint64_t i = 0; i < want.size(); ++i)
    if (Holds(have, want[i]) && !Holds(order, want[i])) order.push_back(want[i]);
  for (uint64_t i = 0; i < have.size(); ++i)
    if (!Holds(order, have[i])) order.push_back(have[i]);
  ncwstring out;
  for (uint64_t i = 0; i < order.size(); ++i) {
    if (i) out.push_back(u',');
    out += order[i];
  }
  return out;
}

#include "server/CrashDumpWatcher.h"

bool StartCrashDumpWatcher(SeqPtr<WCHAR>* why) {
  if (why)
    *why = u"Crash-dump watcher is off: this system has no crash-dump helper program, so fatal conditions "
           u"end the process without a dump.";
  return false;
}

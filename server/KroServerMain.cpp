// The program KroServer64: the file-transfer subsystem process that the SSH
// server starts (see SubsystemProcess.h for how it must be started).
#include "server/ProcessFamilies.h"
#include "server/StaticRegistration.h"
#include "server/StdioRelay.h"
#include "server/SubsystemProcess.h"

namespace {
// The launcher asked for the relay and it could not run.
constexpr int kExitRelayNotStarted = 1;
}  // namespace

int main() {
  // Every family of message classes and every layer's process-wide objects
  // exist before anything else runs, for the life of the process.
  StaticRegistration startup({RegisterProcessFamilies});
  // The launcher may leave the framing of the client's stream to this
  // process (StdioRelay.h).
  std::unique_ptr<StdioRelay> relay;
  if (!StdioRelay::StartFromEnvironment(relay)) return kExitRelayNotStarted;
  const int code = RunMainGuarded(&RunSubsystemProcess);
  return relay ? relay->Finish(code) : code;
}

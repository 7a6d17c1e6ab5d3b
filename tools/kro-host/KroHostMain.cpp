// kro-host: plays the SSH server's part for KroServer64, so that real
// clients drive the real process. Run as kro-ssh (a link to this program)
// it takes the argument list of an ssh program instead.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kro-host/HostOptions.h"
#include "tools/kro-host/HostSession.h"

namespace {

std::string OwnFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int Fail(const char* program, const std::string& error, bool usage, int code) {
  fprintf(stderr, "%s: %s\n", program, error.c_str());
  if (usage) fputs(kro_host::kUsage, stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* slash = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  const std::string name = argc > 0 ? (slash ? slash + 1 : argv[0]) : "kro-host";
  const bool asSsh = name == "kro-ssh";
  const char* program = asSsh ? "kro-ssh" : "kro-host";
  // As ssh: errors of the connection end with 255, as ssh's do.
  const int badUsage = asSsh ? 255 : 2;

  if (asSsh) {
    std::vector<std::string> protocol;
    std::string error;
    if (!kro_host::TranslateSshArgs(args, protocol, error)) return Fail(program, error, false, badUsage);
    std::vector<std::string> options;
    const char* env = getenv("KRO_HOST_OPTS");
    if (env && !kro_host::SplitWords(env, options))
      return Fail(program, "KRO_HOST_OPTS has an unterminated quote", false, badUsage);
    args = options;
    args.insert(args.end(), protocol.begin(), protocol.end());
  }

  kro_host::HostOptions o;
  std::string error;
  if (!kro_host::ParseHostArgs(args, o, error)) return Fail(program, error, true, badUsage);
  if (o.help) {
    fputs(kro_host::kUsage, stdout);
    return 0;
  }
  std::string frame;
  std::string eventHandler;
  if (!kro_host::BuildSelectionFrame(o, frame, error, &eventHandler)) return Fail(program, error, false, badUsage);
  const std::string exe = o.exe.empty() ? OwnFolder() + "/KroServer64" : o.exe;
  return kro_host::RunSession(o, exe, frame, eventHandler);
}

#include "platform/CommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/ModuleText.h"

namespace plat {

std::u16string CommandLineFromArgBlock(std::string_view block) {
  if (!block.empty() && block.back() == '\0') block.remove_suffix(1);
  std::string joined(block);
  for (char& c : joined)
    if (c == '\0') c = ' ';
  return Utf8ToUtf16(joined);
}

namespace {

std::string ReadOwnArgBlock() {
  std::string block;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return block;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    block.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return block;
}

}  // namespace
}  // namespace plat

LPWSTR GetCommandLineW() {
  // Built on first use and kept for the life of the process, as the
  // Windows text is.
  static std::u16string* const line = new std::u16string(plat::CommandLineFromArgBlock(plat::ReadOwnArgBlock()));
  return line->data();
}

// Fuzzes the reader of the registry store's hive files: the input is the
// whole file of one hive, read through the registry calls.
//
// Checks: a file that reads takes a new value, which reads back, and after
// that write (the hive rewritten from what was read) every key and value
// that was there enumerates unchanged; a file that does not read is refused
// as corrupt; nothing crashes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Registry.h"
#include "platform/WinError.h"

namespace {

const char16_t kProbe[] = u"fuzz-probe";

// A folder of its own for the hives, in memory where the system has one,
// removed at exit.
const std::string& HiveFile() {
  static const std::string file = [] {
    char dir[] = "/dev/shm/kro-fuzz-registry-XXXXXX";
    char fallback[] = "/tmp/kro-fuzz-registry-XXXXXX";
    const char* made = mkdtemp(dir);
    if (!made) made = mkdtemp(fallback);
    KRO_FUZZ_CHECK(made);
    static const std::string folder(made);
    std::atexit([] { std::filesystem::remove_all(folder); });
    setenv("KRO_REGISTRY_MACHINE_DIR", made, 1);
    return std::string(made) + "/HKEY_LOCAL_MACHINE.hive";
  }();
  return file;
}

bool IsProbe(const char16_t* name, DWORD n) {
  if (n != sizeof kProbe / 2 - 1) return false;
  for (DWORD i = 0; i < n; ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != kProbe[i]) return false;
  }
  return true;
}

void AppendText(std::string& out, const char16_t* s, DWORD n) {
  for (DWORD i = 0; i < n; ++i) out += std::to_string(s[i]) + ",";
}

// Every value and subkey under key, as text; at most `depth` levels deep
// (a hostile file may hold a key whose name is empty, which names the key
// itself).
void Dump(HKEY key, int depth, std::string& out) {
  char16_t name[1024];
  static BYTE data[1 << 20];
  for (DWORD i = 0;; ++i) {
    DWORD n = 1024, type = 0, size = sizeof data;
    const LSTATUS st = RegEnumValueW(key, i, name, &n, nullptr, &type, data, &size);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) {
      out += "value-error " + std::to_string(st) + "\n";
      continue;
    }
    if (IsProbe(name, n)) continue;
    out += "value ";
    AppendText(out, name, n);
    out += " " + std::to_string(type) + " " + std::string(reinterpret_cast<char*>(data), size) + "\n";
  }
  if (depth == 0) return;
  for (DWORD i = 0;; ++i) {
    DWORD n = 1024;
    const LSTATUS st = RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) {
      out += "key-error " + std::to_string(st) + "\n";
      continue;
    }
    out += "key ";
    AppendText(out, name, n);
    out += "\n";
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    Dump(child, depth - 1, out);
    RegCloseKey(child);
    out += "end\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& file = HiveFile();
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  KRO_FUZZ_CHECK(fd >= 0);
  KRO_FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);

  HKEY root = nullptr;
  const LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_ALL_ACCESS, &root);
  if (st != ERROR_SUCCESS) {
    KRO_FUZZ_CHECK(st == ERROR_REGISTRY_CORRUPT);
    return 0;
  }
  std::string before;
  Dump(root, 4, before);
  const BYTE probe = 0x5A;
  KRO_FUZZ_CHECK(RegSetValueExW(root, kProbe, 0, REG_BINARY, &probe, 1) == ERROR_SUCCESS);
  BYTE got = 0;
  DWORD type = 0, n = 1;
  KRO_FUZZ_CHECK(RegQueryValueExW(root, kProbe, nullptr, &type, &got, &n) == ERROR_SUCCESS);
  KRO_FUZZ_CHECK(type == REG_BINARY && n == 1 && got == probe);
  std::string after;
  Dump(root, 4, after);
  KRO_FUZZ_CHECK(before == after);
  RegCloseKey(root);
  return 0;
}

/*
 * Resolves the module's entry points into one shared table and builds the test helpers on it.
 * Digest and Hmac reach the module through Xe(), so the first use loads and initialises it, and
 * HashH frees their handle on return. A module that fails to load throws, while a hash that cannot
 * start is recorded as a test failure and yields empty bytes. Py writes its script into a TempDir
 * and runs it through RunCmd.
 */
#include "tests/xe/XeTestSupport.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

std::string ModulePath() {
  const char* dir = std::getenv("KRO_BINARY_DIR");
  return std::string(dir ? dir : KRO_BINARY_DIR) + "/XeWinCng64.so";
}

const XeApiTable& Xe() {
  // A throw leaves the static uninitialised, so the next call tries the load again. The library is
  // never closed, which keeps the copied pointers valid.
  static const XeApiTable table = [] {
    XeApiTable t;
    void* lib = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("cannot load module: ") + dlerror());
#define XE_RESOLVE(name, required)                                    \
  t.name = reinterpret_cast<name##_t>(dlsym(lib, #name));             \
  if (!t.name) throw std::runtime_error("missing entry point " #name);
    XE_ENTRY_POINTS(XE_RESOLVE)
#undef XE_RESOLVE
    void* block = nullptr;
    ULONGLONG value = 0;
    XeResult r = t.XeInit(&block, &value);
    // ResultText must not call Xe(), because this runs inside the table's own initialiser.
    if (!r.ok) throw std::runtime_error("XeInit failed: " + ResultText(r));
    std::free(block);
    return t;
  }();
  return table;
}

std::string TakeText(WCHAR* t) {
  std::string s;
  // XE_NO_MESSAGE is a marker, not an allocated text, so it must not reach free.
  if (!t || t == XE_NO_MESSAGE) return s;
  for (const WCHAR* p = t; *p; ++p) s.push_back(*p < 128 ? static_cast<char>(*p) : '?');
  std::free(t);
  return s;
}

std::string ResultText(XeResult r) {
  if (r.ok) return {};
  return "kind " + std::to_string(r.errorKind) + ": " + TakeText(r.message);
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

Bytes Hex(const std::string& hex) {
  Bytes b;
  // The first digit of a pair, or -1 when none is waiting. It outlasts skipped characters: "0a 1B"
  // gives 0x0a, 0x1b and "f f" gives 0xff. A lone last digit adds no byte.
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
          : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<BYTE>(hi * 16 + v));
      hi = -1;
    }
  }
  return b;
}

std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (BYTE x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

std::string RunCmd(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  // release() gives up ownership first, so the stream is not closed twice; the explicit pclose
  // yields the exit status.
  int rc = pclose(p.release());
  EXPECT_EQ(rc, 0) << "command failed: " << cmd;
  return out;
}

std::string Py(const std::string& script, const std::vector<std::string>& args) {
  TempDir d;
  std::string path = d.File("t.py");
  {
    // The inner scope closes the stream, so the script is written out before Python opens it.
    std::ofstream f(path);
    f << script;
  }
  std::string cmd = "/usr/bin/python3 " + path;
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out = RunCmd(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/xetest.XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path = p;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes Digest(const char* name, const Bytes& data) {
  HashH h;
  std::u16string n = U16(name);
  Bytes out;
  XeResult r = Xe().XeHashUnkeyedInit(&h.h, n.c_str());
  // XE_OK cannot stand here: its ASSERT_TRUE needs a function returning void.
  if (!r.ok) {
    ADD_FAILURE() << ResultText(r);
    return out;
  }
  DWORD size = 0;
  Xe().XeHashDigestSize(h.h, &size);
  out.resize(size);
  r = Xe().XeHashUpdate(h.h, data.data(), static_cast<DWORD>(data.size()));
  EXPECT_TRUE(r.ok) << ResultText(r);
  r = Xe().XeHashDigest(h.h, out.data(), size);
  EXPECT_TRUE(r.ok) << ResultText(r);
  return out;
}

Bytes Hmac(const char* name, const Bytes& key, const Bytes& data) {
  HashH h;
  std::u16string n = U16(name);
  Bytes out;
  // The key enters only here; the later steps match Digest.
  XeResult r = Xe().XeHashKeyedInit(&h.h, n.c_str(), key.data(), static_cast<DWORD>(key.size()));
  if (!r.ok) {
    ADD_FAILURE() << ResultText(r);
    return out;
  }
  DWORD size = 0;
  Xe().XeHashDigestSize(h.h, &size);
  out.resize(size);
  r = Xe().XeHashUpdate(h.h, data.data(), static_cast<DWORD>(data.size()));
  EXPECT_TRUE(r.ok) << ResultText(r);
  r = Xe().XeHashDigest(h.h, out.data(), size);
  EXPECT_TRUE(r.ok) << ResultText(r);
  return out;
}

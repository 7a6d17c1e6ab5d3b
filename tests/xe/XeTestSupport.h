// Loads the cryptography module the way the process does (by file name, from
// the build folder) and offers small helpers to the module's tests: hex
// conversion, running peer programs, and checked result records.
#pragma once

#include "modules/xe/XeApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<BYTE>;

struct XeApiTable {
#define XE_FIELD(name, required) name##_t name = nullptr;
  XE_ENTRY_POINTS(XE_FIELD)
#undef XE_FIELD
};

// The module's entry points, loaded and initialised once for the test run.
const XeApiTable& Xe();
std::string ModulePath();

// Text of a failed result (and frees it); empty for success.
std::string ResultText(XeResult r);
#define XE_OK(call)                                   \
  do {                                                \
    XeResult xe_r_ = (call);                          \
    ASSERT_TRUE(xe_r_.ok) << ResultText(xe_r_);       \
  } while (0)

// Takes a module text and frees it.
std::string TakeText(WCHAR* t);
std::u16string U16(const std::string& s);

Bytes Hex(const std::string& hex);
std::string ToHex(const Bytes& b);
Bytes Concat(const Bytes& a, const Bytes& b);

// Runs a shell command; returns its standard output; fails the test on a
// nonzero exit.
std::string RunCmd(const std::string& cmd);
// Runs a Python script under the system interpreter (which has the
// cryptography package) with args; returns its standard output, trimmed.
std::string Py(const std::string& script, const std::vector<std::string>& args = {});

// A temporary folder removed at the end of the test.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
  std::string File(const std::string& name) const { return path + "/" + name; }
};
void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);

// Small owning wrappers over module handles.
struct HashH {
  XeHandle h = nullptr;
  ~HashH() { if (h) Xe().XeHashFree(h); }
};
Bytes Digest(const char* name, const Bytes& data);
Bytes Hmac(const char* name, const Bytes& key, const Bytes& data);

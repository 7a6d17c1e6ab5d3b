/*
 * Supplies the names that ensure reports print. Type names are joined from up to three parts and
 * kept in a linked list under a mutex, so equal texts share one pointer that stays valid. The
 * function name of a failed check is composed afresh in a stack buffer and passed on to
 * EnsureThrow or EnsureAbort.
 */
#include "base/NcTypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Ensure.h"

namespace {
// Interned names live for the whole process; there are only as many as
// there are container instances whose checks fired.
struct Interned {
  Interned* next;
  char text[1];
};
std::mutex g_internLock;
Interned* g_interned = nullptr;

const char* Intern(const char* a, const char* b, const char* c) {
  size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
  std::lock_guard<std::mutex> lock(g_internLock);
  for (Interned* i = g_interned; i; i = i->next) {
    // Compares piece by piece without building the joined text, so how it was split does not
    // matter. The order of the tests matters: each offset is reached only after the part before it
    // has matched.
    const char* t = i->text;
    if (std::strncmp(t, a, la) == 0 && std::strncmp(t + la, b, lb) == 0 &&
        std::strcmp(t + la + lb, c) == 0)
      return t;
  }
  // The terminator's byte is already counted in text[1].
  Interned* n = static_cast<Interned*>(std::malloc(sizeof(Interned) + la + lb + lc));
  // A caller that caches the result, as NcTypeName does, keeps "?" from then on.
  if (!n) return "?";
  std::memcpy(n->text, a, la);
  std::memcpy(n->text + la, b, lb);
  std::memcpy(n->text + la + lb, c, lc + 1);
  n->next = g_interned;
  g_interned = n;
  return n->text;
}

// Appends src to dst (capacity cap) without overflowing.
void Put(char* dst, size_t cap, size_t& len, const char* src) {
  while (*src && len + 1 < cap) dst[len++] = *src++;
  // The loop stops one short of cap to leave room for this terminator: 512 bytes hold at most 511
  // characters, and the rest is cut.
  dst[len] = '\0';
}
}  // namespace

const char* NcInternTypeName(const char* a, const char* b, const char* c) { return Intern(a, b, c); }

const char* NcDeriveTypeName(const std::type_info& ti, bool isEnum) {
  int status = 0;
  char* dem = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  // If demangling fails, the raw type_info name is used instead. Intern copies the text, so dem
  // can be freed afterwards.
  const char* name = (status == 0 && dem) ? dem : ti.name();
  const char* r = Intern(isEnum ? "enum " : "class ", name, "");
  std::free(dem);
  return r;
}

namespace {
// cls + "<" + type + ">::" + member, with "> " closing a nested template.
void ComposeName(char* buf, size_t cap, const char* cls, const char* typeName, const char* member) {
  size_t len = 0;
  buf[0] = '\0';
  Put(buf, cap, len, cls);
  Put(buf, cap, len, "<");
  Put(buf, cap, len, typeName);
  size_t tl = std::strlen(typeName);
  Put(buf, cap, len, (tl && typeName[tl - 1] == '>') ? " >::" : ">::");
  Put(buf, cap, len, member);
}
}  // namespace

void EnsureThrowIn(const char* condition, const char* cls, const char* typeName, const char* member,
                   unsigned line) {
  char fn[512];
  ComposeName(fn, sizeof fn, cls, typeName, member);
  EnsureThrow(condition, fn, line);
}

void EnsureAbortIn(const char* condition, const char* cls, const char* typeName, const char* member,
                   unsigned line) {
  char fn[512];
  ComposeName(fn, sizeof fn, cls, typeName, member);
  EnsureAbort(condition, fn, line);
}

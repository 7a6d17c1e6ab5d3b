// Type names as the ensure reports of the template containers spell them
// ("datavect<unsigned char>::at", "ncvector<class basic_ncstring<wchar_t> >::
// push_back"): the compiler-independent names of the reports, written the way
// the original build's compiler wrote them.
//
// NcTypeName<T>::Name() gives the name of T. Fundamental types, pointers and
// the base library's own templates have fixed spellings; any other class
// type is written as "class " and its demangled name. A type whose reports
// must read differently (a struct, for example) declares its spelling with
//   KRO_NC_TYPE_NAME(StrellLink, "struct StrellLink");
// at namespace scope (outside any namespace) in its header.
#pragma once

#include <typeinfo>
#include <type_traits>

#include "platform/WinTypes.h"

// Returns a process-lifetime text a + b + c (interned, thread-safe).
const char* NcInternTypeName(const char* a, const char* b, const char* c = "");

// "class " (or "enum ") and the demangled name of a class/enum type.
const char* NcDeriveTypeName(const std::type_info& ti, bool isEnum);

template <class T, class Enable = void>
struct NcTypeName {
  static const char* Name() {
    static const char* const n = NcDeriveTypeName(typeid(T), std::is_enum_v<T>);
    return n;
  }
};

template <class T>
struct NcTypeName<T*> {
  static const char* Name() {
    static const char* const n = NcInternTypeName(NcTypeName<T>::Name(), " *");
    return n;
  }
};

template <class T>
struct NcTypeName<const T> {
  static const char* Name() {
    static const char* const n = NcInternTypeName("const ", NcTypeName<T>::Name());
    return n;
  }
};

#define KRO_NC_TYPE_NAME(Type, Text)               \
  template <>                                      \
  struct NcTypeName<Type> {                        \
    static const char* Name() { return Text; }    \
  }

KRO_NC_TYPE_NAME(char, "char");
KRO_NC_TYPE_NAME(signed char, "signed char");
KRO_NC_TYPE_NAME(unsigned char, "unsigned char");
KRO_NC_TYPE_NAME(char16_t, "wchar_t");
KRO_NC_TYPE_NAME(short, "short");
KRO_NC_TYPE_NAME(unsigned short, "unsigned short");
KRO_NC_TYPE_NAME(int, "int");
KRO_NC_TYPE_NAME(unsigned int, "unsigned int");
KRO_NC_TYPE_NAME(long, "__int64");
KRO_NC_TYPE_NAME(unsigned long, "unsigned __int64");
KRO_NC_TYPE_NAME(long long, "__int64");
KRO_NC_TYPE_NAME(unsigned long long, "unsigned __int64");
KRO_NC_TYPE_NAME(bool, "bool");
KRO_NC_TYPE_NAME(double, "double");
KRO_NC_TYPE_NAME(float, "float");
KRO_NC_TYPE_NAME(void, "void");

// Ensure checks of template members: the function name is composed as
// cls + "<" + type + ">::" + member (with "> " closing a nested template, as
// in "ncvector<class basic_ncstring<wchar_t> >::push_back").
[[noreturn]] void EnsureThrowIn(const char* condition, const char* cls, const char* typeName,
                                const char* member, unsigned line);
[[noreturn]] void EnsureAbortIn(const char* condition, const char* cls, const char* typeName,
                                const char* member, unsigned line);

#define KRO_ENSURE_IN(cond, text, cls, T, member)                                          \
  do {                                                                                     \
    if (!(cond)) ::EnsureThrowIn((text), (cls), ::NcTypeName<T>::Name(), (member), __LINE__); \
  } while (0)

#define KRO_ENSURE_ABORT_IN(cond, text, cls, T, member)                                    \
  do {                                                                                     \
    if (!(cond)) ::EnsureAbortIn((text), (cls), ::NcTypeName<T>::Name(), (member), __LINE__); \
  } while (0)

// Messages with every field set to something other than its default, for
// round-trip and wire tests: truth values flipped, numbers and enumerations
// from a running count (every byte of a number non-zero), lists of two
// elements, nested messages filled the same way. The same seed gives the
// same values on every call.
//
// A family of messages derives from MessageFiller (CRTP) and adds what only
// it knows:
//   - Leaf(Kind<T>, seed): a value of a class whose fields are not visited
//     (texts, bytes, ...); every class without such an overload is filled
//     field by field.
//   - Fill<W>(v, n, depth): one field of wire kind W; the family handles its
//     own kinds and passes the rest on to FillCommon.
//   - kMaxDepth: how deep nesting goes before lists stay empty and messages
//     keep their defaults (for families whose messages may hold themselves).
#pragma once

#include <climits>
#include <type_traits>

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"

namespace msgfill {

// The class a reference holds.
template <class>
struct RefOf;
template <class T>
struct RefOf<RefPtr<T>> {
  using type = T;
};
template <class T>
struct RefOf<RefPtrConst<T>> {
  using type = T;
};

template <class>
struct VectOf : std::false_type {};
template <class E>
struct VectOf<QtVectS<E>> : std::true_type {
  using Element = E;
};

template <class>
struct IsLocal : std::false_type {};
template <class T>
struct IsLocal<wire::Local<T>> : std::true_type {};

// Names a class for overloads of Leaf.
template <class T>
struct Kind {};

template <class Family>
class MessageFiller {
 public:
  static constexpr int kMaxDepth = INT_MAX;

  // T with every field set; seed picks the values, depth counts the nesting.
  template <class T>
  RefPtr<T> Make(unsigned seed = 1, int depth = 0) {
    if constexpr (requires(Family& f) { f.Leaf(Kind<T>{}, seed); }) {
      return Self().Leaf(Kind<T>{}, seed);
    } else if constexpr (VectOf<T>::value) {
      RefPtr<T> v(new T);
      if (depth < Family::kMaxDepth) {
        v->Add(Make<typename VectOf<T>::Element>(seed, depth + 1));
        v->Add(Make<typename VectOf<T>::Element>(seed + 1, depth + 1));
      }
      return v;
    } else {
      RefPtr<T> c(new T);
      if (depth < Family::kMaxDepth) {
        unsigned n = seed * 7;
        T::QtVisitFields([&](auto f, SeqPtr<char>) {
          using F = decltype(f);
          Self().template Fill<typename F::Wire>(c.GetRef().*F::ptr, ++n, depth);
          return true;
        });
      }
      return c;
    }
  }

  // One field of a message at depth: scalars from n, local members left
  // alone (they never travel), anything else a message of its own.
  template <class W, class V>
  void Fill(V& v, unsigned n, int depth) {
    FillCommon<W>(v, n, depth);
  }

 protected:
  template <class W, class V>
  void FillCommon(V& v, unsigned n, int depth) {
    if constexpr (std::is_same_v<V, bool>) {
      v = !v;  // the other value than the default
    } else if constexpr (std::is_integral_v<V>) {
      v = static_cast<V>(0x0101010101010101ull * (n % 250 + 2));
    } else if constexpr (std::is_enum_v<V>) {
      v = static_cast<V>(n % 200 + 1);
    } else if constexpr (IsLocal<W>::value) {
      // never on the wire
    } else {
      v = Make<typename RefOf<V>::type>(n, depth + 1);
    }
  }

 private:
  Family& Self() { return static_cast<Family&>(*this); }
};

}  // namespace msgfill

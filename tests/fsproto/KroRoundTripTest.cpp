// Every class of the family, with every field set to something other than
// its default, survives encode, decode and encode again unchanged, and
// dumps the same before and after.
#include <gtest/gtest.h>

#include <type_traits>

#include "tests/fsproto/AllKroMessages.h"
#include "tests/fsproto/FsprotoTestUtil.h"

namespace {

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
template <class T>
struct VectOf<QtVectS<T>> : std::true_type {
  using Elem = T;
};

template <class>
struct IsLocal : std::false_type {};
template <class T>
struct IsLocal<wire::Local<T>> : std::true_type {};

template <class>
struct ContentOf : std::false_type {};
template <class R, class P>
struct ContentOf<wire::AnyOf<R, P>> : std::true_type {
  using Allow = R;
};

uint32_t g_counter = 0;

template <class T>
RefPtr<T> Make(int depth);

template <class W, class V>
void Fill(V& v, int depth) {
  if constexpr (std::is_same_v<W, wire::kro::PeerFalse>) {
    v = false;  // reads back false whatever is sent
  } else if constexpr (std::is_same_v<V, bool>) {
    v = true;
  } else if constexpr (std::is_integral_v<V>) {
    v = static_cast<V>(0x0101010101010101ull * (++g_counter % 250 + 2));
  } else if constexpr (std::is_enum_v<V>) {
    v = static_cast<V>(++g_counter % 200 + 1);
  } else if constexpr (IsLocal<W>::value) {
    // never on the wire
  } else if constexpr (ContentOf<W>::value) {
    using A = typename ContentOf<W>::Allow;
    if constexpr (std::is_same_v<A, KroRequestContents>)
      v = Make<QtKroOpen>(depth + 1);
    else if constexpr (std::is_same_v<A, KroResponseContents>)
      v = Make<QtKroNames>(depth + 1);
    else
      v = Make<QtKroEvAuxError>(depth + 1);
  } else {
    v = Make<typename RefOf<V>::type>(depth + 1);
  }
}

template <class T>
RefPtr<T> Make(int depth) {
  if constexpr (std::is_same_v<T, QtStr>) {
    return Text(u"t\u00e9xt");
  } else if constexpr (std::is_same_v<T, QtBytes>) {
    return Bytes("01 ff 00");
  } else if constexpr (VectOf<T>::value) {
    RefPtr<T> v(new T);
    if (depth < 6) {
      v->Add(Make<typename VectOf<T>::Elem>(depth + 1));
      v->Add(Make<typename VectOf<T>::Elem>(depth + 1));
    }
    return v;
  } else {
    RefPtr<T> c(new T);
    if (depth < 6) {
      T::QtVisitFields([&](auto f, SeqPtr<char>) {
        using F = decltype(f);
        Fill<typename F::Wire>(c.GetRef().*F::ptr, depth);
        return true;
      });
    }
    return c;
  }
}

template <class C>
void RoundTrip() {
  SCOPED_TRACE(Str(C::QtTypeId()));
  RefPtr<C> original = Make<C>(0);
  const Encoded first = EncodeToHex(original.GetRef());
  ASSERT_TRUE(first.ok);
  // Every field set: the bytes differ from those of a default object.
  if constexpr (C::kQtFieldCount > 0) {
    EXPECT_NE(first.hex, EncodeToHex(C()).hex);
  }
  const Decoded back = DecodeHex(Str(C::QtTypeId()).c_str(), first.hex);
  ASSERT_TRUE(back.ok) << testing::PrintToString(back.msgs);
  EXPECT_EQ(back.size, first.size);
  EXPECT_EQ(back.consumed, first.size);
  EXPECT_EQ(EncodeToHex(back.obj.GetRef()).hex, first.hex);
  EXPECT_EQ(DumpText(back.obj.GetRef()), DumpText(original.GetRef()));
  EXPECT_EQ(back.obj->Footprint(), original->Footprint());
}

template <class... C>
void RoundTripAll(KroTypeList<C...>) {
  (RoundTrip<C>(), ...);
}

TEST(KroRoundTrip, EveryClassWithEveryFieldSet) { RoundTripAll(AllKroMessages{}); }

}  // namespace

// Every class of the family, with every field set to something other than
// its default, survives encode, decode and encode again unchanged, and
// dumps the same before and after.
#include <gtest/gtest.h>

#include <type_traits>

#include "tests/framework/MessageFill.h"
#include "tests/fsproto/AllKroMessages.h"
#include "tests/fsproto/FsprotoTestUtil.h"

namespace {

template <class>
struct ContentOf : std::false_type {};
template <class R, class P>
struct ContentOf<wire::AnyOf<R, P>> : std::true_type {
  using Allow = R;
};

class Filler : public msgfill::MessageFiller<Filler> {
 public:
  static constexpr int kMaxDepth = 6;

  RefPtr<QtStr> Leaf(msgfill::Kind<QtStr>, unsigned) { return Text(u"t\u00e9xt"); }
  RefPtr<QtBytes> Leaf(msgfill::Kind<QtBytes>, unsigned) { return Bytes("01 ff 00"); }

  template <class W, class V>
  void Fill(V& v, unsigned n, int depth) {
    if constexpr (std::is_same_v<W, wire::kro::PeerFalse>) {
      v = false;  // reads back false whatever is sent
    } else if constexpr (ContentOf<W>::value) {
      using A = typename ContentOf<W>::Allow;
      if constexpr (std::is_same_v<A, KroRequestContents>)
        v = Make<QtKroOpen>(n, depth + 1);
      else if constexpr (std::is_same_v<A, KroResponseContents>)
        v = Make<QtKroNames>(n, depth + 1);
      else
        v = Make<QtKroEvAuxError>(n, depth + 1);
    } else {
      FillCommon<W>(v, n, depth);
    }
  }
};

template <class C>
void RoundTrip() {
  SCOPED_TRACE(Str(C::QtTypeId()));
  RefPtr<C> original = Filler().Make<C>();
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

// datavect and ncvector.
#include "base/datavect.h"

#include <gtest/gtest.h>

#include <vector>

#include "NcTestUtil.h"
#include "base/ncvector.h"

// An element type whose reported name differs from its C++ name. The macro below gives it the text
// "struct StrellLink", and that text is what the at() check has to print in place of
// StrellLinkProbe.
struct StrellLinkProbe {
  int x;
};
KRO_NC_TYPE_NAME(StrellLinkProbe, "struct StrellLink");

// Each expectation compares the exact condition text and the exact function text, so rewording a
// condition or renaming a method in datavect means changing the strings here too. The vectors are
// empty, so i<s_ fails even for index 0.
TEST(DataVect, ChecksNameTheElementType) {
  datavect<unsigned char> b;
  EXPECT_ENSURE(b.at(0), "!af_ && i<s_", "datavect<unsigned char>::at");
  EXPECT_ENSURE(b[0], "!af_ && i<s_", "datavect<unsigned char>::operator []");
  EXPECT_ENSURE(b.pop_back(), "!af_ && s_", "datavect<unsigned char>::pop_back");
  datavect<StrellLinkProbe> l;
  EXPECT_ENSURE(l.at(3), "!af_ && i<s_", "datavect<struct StrellLink>::at");
  datavect<ncwstring*> p;
  EXPECT_ENSURE(p.at(0), "!af_ && i<s_", "datavect<class basic_ncstring<wchar_t> *>::at");
}

// The smallest block is 16 bytes whatever the element: 16 elements of one byte, 4 of four bytes.
// Growth by push_back and growth by append follow different formulas, and both are pinned here.
TEST(DataVect, ReserveMinimumAndGrowth) {
  datavect<unsigned char> b;
  b.reserve(1);
  EXPECT_EQ(b.capacity(), 16u);
  datavect<uint32_t> w;
  w.reserve(1);
  EXPECT_EQ(w.capacity(), 4u);
  datavect<void*> v;
  v.push_back(nullptr);
  EXPECT_EQ(v.capacity(), 2u);  // 2 * 0 + 2
  // This one still fits the capacity of 2. The third push finds the block full and takes the
  // capacity to 6.
  v.push_back(nullptr);
  v.push_back(nullptr);
  EXPECT_EQ(v.capacity(), 6u);  // 2 * 2 + 2
  // Byte append grows to 2 * (c_ + n).
  datavect<unsigned char> a;
  unsigned char bytes[20] = {1, 2, 3};
  a.append(bytes, 3);
  EXPECT_EQ(a.capacity(), 16u);  // 2 * (0 + 3) = 6, raised to the minimum
  // 3 bytes in use plus 14 make 17, one more than the 16 there are, so the block has to grow. The
  // formula starts from the old capacity, not from the old size.
  a.append(bytes, 14);
  EXPECT_EQ(a.capacity(), 60u);  // 2 * (16 + 14)
  EXPECT_EQ(a.size(), 17u);
}

TEST(DataVect, EraseZeroesVacated) {
  unsigned char bytes[] = {1, 2, 3, 4, 5};
  datavect<unsigned char> a(bytes, 5);
  // Removes 2 and 3. The 4 and 5 move down to indexes 1 and 2, which leaves slots 3 and 4 vacated.
  a.erase(uint64_t(1), uint64_t(2));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 4);
  EXPECT_EQ(a[2], 5);
  // Read through data(), because operator [] would refuse index 3 now that the size is 3.
  EXPECT_EQ(a.data()[3], 0);
  EXPECT_EQ(a.data()[4], 0);
  // The position is checked even when nothing is to be erased: 4 lies beyond the size of 3.
  // Checking it first also keeps s_ - pos in the second check from wrapping; there 3 - 1 leaves 2
  // elements, fewer than the 3 asked for.
  EXPECT_ENSURE(a.erase(uint64_t(4), uint64_t(0)), "pos <= s_", "datavect<unsigned char>::erase");
  EXPECT_ENSURE(a.erase(uint64_t(1), uint64_t(3)), "count <= s_ - pos", "datavect<unsigned char>::erase");
  a.pop_front();
  EXPECT_EQ(a[0], 4);
}

TEST(DataVect, InsertInsideAndOutside) {
  unsigned char bytes[] = {1, 2, 3, 4};
  datavect<unsigned char> a(bytes, 4);
  // The source lies behind the insertion point in the same block, so opening a gap of two moves
  // it. The insert must still deliver the values as they were before the call.
  a.insert(a.data() + 1, a.data() + 2, a.data() + 4);  // self-insert of 3 4
  ASSERT_EQ(a.size(), 6u);
  unsigned char expect[] = {1, 3, 4, 2, 3, 4};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], expect[i]) << i;
  // The size is 6, so data() + 6 is the last position allowed and data() + 7 is one too far.
  EXPECT_ENSURE(a.insert(a.data() + 7, bytes, bytes + 1), "(where >= p_) && (where <= p_ + s_)",
                "datavect<unsigned char>::insert");
  EXPECT_ENSURE(a.insert(a.data(), bytes + 1, bytes), "last >= first", "datavect<unsigned char>::insert");
}

TEST(DataVect, ByteVectorInequality) {
  datavect<unsigned char> e1, e2;
  EXPECT_FALSE(e1 != e2);
  unsigned char x[] = {1, 2, 3};
  datavect<unsigned char> a(x, 2), b(x, 3);
  // The first two bytes agree, so only the differing length makes these unequal. The vector c
  // below has its own block, which shows that contents are compared and not pointers.
  EXPECT_TRUE(a != b);
  datavect<unsigned char> c(x, 2);
  EXPECT_FALSE(a != c);
}

TEST(DataVect, FailedCopyAssignment) {
  datavect<unsigned char> bad;
  {
    NcAllocFailScope fail;
    bad.reserve(10);
  }
  // The marker holds the size of the request that failed: 10 elements, raised to the minimum of
  // 16.
  ASSERT_EQ(bad.af_, 16u);
  unsigned char x[] = {7, 8, 9};
  datavect<unsigned char> good(x, 3);
  // Assigning from a failed vector passes the marker on and does not throw. The target keeps its
  // old elements, but they are out of reach of the checked methods until the marker is cleared,
  // hence the direct look at the fields.
  good = bad;
  EXPECT_EQ(good.af_, 16u);
  EXPECT_EQ(good.s_, 3u);  // bytes untouched
  EXPECT_EQ(good.p_[0], 7);
  EXPECT_ENSURE(good.size(), "!af_", "datavect<unsigned char>::size");
  // Resizing to 0 clears the failure marker, so the vector can be used again.
  good.resize(0);
  EXPECT_FALSE(good.alloc_fail());
  good.reset();
  EXPECT_EQ(good.p_, nullptr);
  EXPECT_EQ(good.c_, 0u);
}

TEST(DataVect, ResizeCutsAndZeroes) {
  unsigned char x[] = {1, 2, 3, 4};
  datavect<unsigned char> a(x, 4);
  a.resize(2);
  EXPECT_EQ(a.p_[2], 0);
  EXPECT_EQ(a.p_[3], 0);
  // Growing back must not bring the old 3 and 4 into view again.
  a.resize(4);
  EXPECT_EQ(a[3], 0);
  a.resize(6, 9);
  EXPECT_EQ(a[5], 9);
  uint64_t n = 0, c = 0;
  // After detach the caller holds the block along with its count and capacity. Attach needs all
  // three to take it over.
  unsigned char* p = a.detach(&n, &c);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(a.p_, nullptr);
  datavect<unsigned char> b;
  b.Attach(p, n, c);
  EXPECT_EQ(b[5], 9);
  // Emptied without zeroing: the block and its bytes stay, the count is 0,
  // and growing again still shows zeros, never the old bytes.
  unsigned char* block = b.p_;
  b.ClearUnwiped();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.p_, block);
  // The size is 0, so the old byte can be read only through p_. It proves that the resize below
  // does the zeroing itself.
  EXPECT_EQ(b.p_[5], 9);
  b.resize(6);
  EXPECT_EQ(b[5], 0);
}

// The damaged vector exists only in the death test's child process. The system keeps just the low
// 8 bits of an exit code, so 0x8805 arrives as 5.
TEST(DataVectDeath, AppendWithCorruptCountAborts) {
  EXPECT_EXIT(
      {
        datavect<unsigned char> a;
        unsigned char x = 1;
        a.append(&x, 1);
        a.s_ = a.c_ + 1;  // corrupt: more in use than the block holds
        a.append(&x, 1);
      },
      ::testing::ExitedWithCode(0x8805 & 0xFF), "");
}

TEST(NcVector, PushAndIterate) {
  ncvector<ncwstring> v;
  v.push_back(ncwstring(u"a"));
  v.push_back(ncwstring(u"b"));
  // push_back is given a value, while attach_back takes over the pointer itself, so the test does
  // not delete this string.
  v.attach_back(new ncwstring(u"c"));
  EXPECT_EQ(v.size(), 3u);
  // The pointer array grows like any datavect: 0 to 2, then 2 * 2 + 2 = 6 at the third element.
  EXPECT_EQ(v.ptrs_.c_, 6u);
  std::u16string all;
  for (const ncwstring& s : v) all += W(s);
  EXPECT_EQ(all, u"abc");
  EXPECT_EQ(v.end() - v.begin(), 3);
  EXPECT_EQ(W(v.front()), u"a");
  EXPECT_EQ(W(v.back()), u"c");
  ncvector<ncwstring> copy(v);
  EXPECT_EQ(W(copy[2]), u"c");
  v.erase(0, 2);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(W(v[0]), u"c");
  // Ownership goes to the caller, hence the delete. It was the last element, so the next
  // release_back fails its size() check.
  ncwstring* r = v.release_back();
  EXPECT_EQ(W(*r), u"c");
  delete r;
  EXPECT_ENSURE(v.release_back(), "!af_ && size()", "ncvector<class basic_ncstring<wchar_t> >::release_back");
}

TEST(NcVector, ChecksAndNames) {
  ncvector<ncwstring> v;
  EXPECT_ENSURE(v.attach_back(nullptr), "!!p", "ncvector<class basic_ncstring<wchar_t> >::attach_back");
  // The index check sits in the array of pointers, so the message names datavect with a pointer
  // element and not ncvector.
  EXPECT_ENSURE(v.at(0), "!af_ && i<s_", "datavect<class basic_ncstring<wchar_t> *>::at");
  ncvector<ncwstring> w;
  w.push_back(ncwstring(u"x"));
  // A distance has a meaning only within one vector; iterators of two vectors are refused, not
  // subtracted.
  EXPECT_ENSURE(v.end() - w.begin(), "ptrs_ == x.ptrs_",
                "ncvector_const_it<class basic_ncstring<wchar_t> >::operator -");
}

namespace {
// Null means that destructors record nothing. It points at a local of the test, which must set it
// back to null before that local goes away.
std::vector<int>* g_order = nullptr;
struct Tracked {
  int id;
  explicit Tracked(int i) : id(i) {}
  Tracked(const Tracked& x) : id(x.id) {}
  ~Tracked() {
    if (g_order) g_order->push_back(id);
  }
};
}  // namespace

TEST(NcVector, ClearDeletesLastToFirst) {
  std::vector<int> order;
  {
    ncvector<Tracked> v;
    for (int i = 1; i <= 4; ++i) v.attach_back(new Tracked(i));
    // Recording covers clear() alone, so the ids can come from no other destruction.
    g_order = &order;
    v.clear();
    g_order = nullptr;
    EXPECT_EQ(v.ptrs_.p_, nullptr);
  }
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
}

TEST(NcVector, FailedElementSetsMarker) {
  ncvector<ncwstring> v;
  v.push_back(ncwstring(u"a"));
  {
    NcAllocFailScope fail;
    // The failed push_back does not throw. It returns the size of the element that could not be
    // allocated and leaves the same number in af_, which blocks later pushes and travels with a
    // copy.
    EXPECT_EQ(v.push_back(ncwstring(u"b")), sizeof(ncwstring));
  }
  EXPECT_EQ(v.af_, sizeof(ncwstring));
  EXPECT_ENSURE(v.push_back(ncwstring(u"c")), "!af_", "ncvector<class basic_ncstring<wchar_t> >::push_back");
  ncvector<ncwstring> copy(v);
  EXPECT_EQ(copy.af_, v.af_);
}

TEST(NcVector, AssignCopiesRange) {
  ncvector<ncwstring> a;
  for (const char16_t* t : {u"1", u"2", u"3"}) a.push_back(ncwstring(t));
  ncvector<ncwstring> b;
  b.push_back(ncwstring(u"old"));
  const ncvector<ncwstring>& ca = a;
  // Replaces the old content: "old" must be gone, and the range leaves out "1".
  b.assign(ca.begin() + 1, ca.end());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(W(b[0]), u"2");
  EXPECT_EQ(W(b[1]), u"3");
}

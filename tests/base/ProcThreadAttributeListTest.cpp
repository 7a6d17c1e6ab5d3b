/*
 * Checks that the attribute list is created on first use, that setting handles replaces the
 * earlier ones, and that Init empties it.
 */
#include "base/ProcThreadAttributeList.h"

#include <gtest/gtest.h>

#include <string>

#include "base/WException.h"
#include "platform/WinError.h"

TEST(ProcThreadAttributeList, HoldsTheInheritedHandles) {
  ProcThreadAttributeList list;
  EXPECT_EQ(list.Get(), nullptr);
  HANDLE handles[2] = {reinterpret_cast<HANDLE>(uintptr_t{4}), reinterpret_cast<HANDLE>(uintptr_t{8})};
  list.UpdateProcThreadAttribute(handles, 2);  // initialises on the way
  ASSERT_NE(list.Get(), nullptr);
  SIZE_T count = 0;
  const HANDLE* got = plat::InheritedHandles(list.Get(), &count);
  EXPECT_EQ(count, 2u);
  // The list hands back the caller's own array, not a copy, so the array has to outlive the list's
  // use.
  EXPECT_EQ(got, handles);
  // Set again: replaced, not added.
  list.UpdateProcThreadAttribute(handles, 1);
  plat::InheritedHandles(list.Get(), &count);
  EXPECT_EQ(count, 1u);
  // A new list starts empty.
  list.Init();
  EXPECT_EQ(plat::InheritedHandles(list.Get(), &count), nullptr);
  try {
    // A count of zero is refused with an exception.
    list.UpdateProcThreadAttribute(handles, 0);
    FAIL() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_BAD_LENGTH_FOR_ATTRIBUTE));
  }
}

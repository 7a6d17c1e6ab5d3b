// Checked integer conversion: NumCast<OutType>(value) returns the value in
// the target type, or fails an ensure check (StrEnsureFailed in function
// "NumCast") when the value does not fit. Nothing is clamped.
#pragma once

#include "base/Ensure.h"

#include <limits>
#include <type_traits>
#include <utility>

template <class OutType, class InType>
OutType NumCast(InType value) {
  static_assert(std::is_integral_v<OutType> && std::is_integral_v<InType>, "NumCast converts integers");
  constexpr bool inSigned = std::is_signed_v<InType>;
  constexpr bool outSigned = std::is_signed_v<OutType>;
  constexpr bool narrower = sizeof(OutType) < sizeof(InType);

  if constexpr (inSigned && !outSigned) {
    KRO_ENSURE_TEXT(value >= 0, "value >= 0", "NumCast");
    if constexpr (narrower)
      KRO_ENSURE_TEXT(std::cmp_less_equal(value, std::numeric_limits<OutType>::max()),
                      "value <= std::numeric_limits<OutType>::max()", "NumCast");
  } else if constexpr (!inSigned && outSigned) {
    KRO_ENSURE_TEXT(std::cmp_less_equal(value, std::numeric_limits<OutType>::max()),
                    "value <= (InType) std::numeric_limits<OutType>::max()", "NumCast");
  } else if constexpr (narrower) {
    if constexpr (inSigned)
      KRO_ENSURE_TEXT(std::cmp_greater_equal(value, std::numeric_limits<OutType>::min()),
                      "value >= std::numeric_limits<OutType>::min()", "NumCast");
    KRO_ENSURE_TEXT(std::cmp_less_equal(value, std::numeric_limits<OutType>::max()),
                    "value <= std::numeric_limits<OutType>::max()", "NumCast");
  }
  return static_cast<OutType>(value);
}

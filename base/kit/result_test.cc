#include "base/kit/result.h"

#include <gtest/gtest.h>

namespace {

kit::Result<int> half(int n) {
  if (n % 2 != 0) return kit::error("odd numbers have no half");
  return n / 2;
}

kit::Status check_even(int n) {
  auto h = half(n);
  if (!h) return h.error();
  return {};
}

TEST(Result, CarriesValueOrErrorAndPropagates) {
  EXPECT_EQ(*half(8), 4);
  auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error_text(), "odd numbers have no half");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error_text(), "odd numbers have no half");
}

}  // namespace

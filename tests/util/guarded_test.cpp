#include "util/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Guarded, ExceptionInsidePoisonsAndLaterCallersAreTold) {
  corvel::Guarded<int> value(1);
  auto ok = value.with([](int& v) { return v + 1; });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);

  auto failed = value.with([](int& v) -> int {
    v = 99;  // half-done change
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(value.poisoned());

  auto later = value.with([](int&) {});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), corvel::kPoisonedLockText);
}

TEST(Guarded, LockLeftByUnwindingMarksPoisoned) {
  corvel::Guarded<int> value(0);
  try {
    auto lock = value.lock();
    throw std::runtime_error("leaves while holding");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(value.poisoned());
  EXPECT_TRUE(value.lock().poisoned());
}

#pragma once
// A plain value that a move leaves at a given "empty" value, so that a type holding one can use the
// compiler's moves instead of hand-written ones that could miss a field.

#include <utility>

namespace corvel {

template <class T, T Empty>
class ResetOnMove {
 public:
  ResetOnMove() = default;
  ResetOnMove(T value) : value_(value) {}  // NOLINT(google-explicit-constructor): stands in for T
  ResetOnMove(ResetOnMove&& other) noexcept : value_(std::exchange(other.value_, Empty)) {}
  ResetOnMove& operator=(ResetOnMove&& other) noexcept {
    value_ = std::exchange(other.value_, Empty);
    return *this;
  }
  ResetOnMove(const ResetOnMove&) = delete;
  ResetOnMove& operator=(const ResetOnMove&) = delete;
  ~ResetOnMove() = default;

  operator T() const { return value_; }  // NOLINT(google-explicit-constructor)
  T get() const { return value_; }

 private:
  T value_ = Empty;
};

}  // namespace corvel

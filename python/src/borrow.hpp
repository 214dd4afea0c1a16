// Borrowing: a method borrows its object for the call, shared to read and exclusive to change.
// A borrow that conflicts with one in progress is refused rather than waited for: an exclusive
// borrow while any other is held fails with "Already borrowed", any borrow during an exclusive
// one with "Already mutably borrowed" (both std::runtime_error, so RuntimeError in Python). Two
// threads changing one object therefore never tear it, and nothing can deadlock on a borrow.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvra::py {

class Borrowable {
 public:
  Borrowable() = default;
  // A copy is a new object: it starts unborrowed.
  Borrowable(const Borrowable&) {}
  Borrowable& operator=(const Borrowable&) { return *this; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  // Count of shared borrows, or -1 while an exclusive borrow is held.
  mutable std::atomic<std::int64_t> borrows_{0};
};

// `refusal`, when given, is the message of a refused borrow in place of the default one: the
// objects whose conflicting use has a meaning of its own say what it is.
class SharedBorrow {
 public:
  explicit SharedBorrow(const Borrowable& object, const char* refusal = nullptr);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  const Borrowable& object_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(const Borrowable& object, const char* refusal = nullptr);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  const Borrowable& object_;
};

}  // namespace kelvra::py

// Test helpers for coroutine test bodies: gtest's ASSERT_* macros `return`, which a coroutine cannot.
// Include from *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)

#define CO_ASSERT_FALSE(cond)                    \
  do {                                           \
    if (cond) {                                  \
      ADD_FAILURE() << "expected false: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)

#define CO_ASSERT_EQ(a, b)                       \
  do {                                           \
    if (!((a) == (b))) {                         \
      ADD_FAILURE() << "expected " #a " == " #b; \
      co_return;                                 \
    }                                            \
  } while (0)

namespace qv::test {

// Polls `done` every millisecond for up to 10 s; false when it never held.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace qv::test

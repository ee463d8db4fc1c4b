// Fatal assertions for test bodies that are coroutines: gtest's ASSERT_*
// return from the function, which a coroutine cannot do; these co_return.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                                     \
  do {                                                      \
    if (!(cond)) {                                          \
      ADD_FAILURE() << "assertion failed: " #cond;          \
      co_return;                                            \
    }                                                       \
  } while (0)

// A Result that must hold a value (or a Status that must be OK).
#define CO_ASSERT_OK(r)                                     \
  do {                                                      \
    if (!(r).ok()) {                                        \
      ADD_FAILURE() << #r " failed: " << (r).error();       \
      co_return;                                            \
    }                                                       \
  } while (0)

// A receive result that must be a message (not an error, not the end).
#define CO_ASSERT_MESSAGE(r)                                \
  do {                                                      \
    CO_ASSERT_OK(r);                                        \
    if (!(r)->has_value()) {                                \
      ADD_FAILURE() << #r " is the end of the stream";      \
      co_return;                                            \
    }                                                       \
  } while (0)

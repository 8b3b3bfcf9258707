// Tests that need something a machine may lack (Xvfb, Chromium, node, root,
// network namespaces) fail with the reason when it is missing: a run that
// skipped them would pass without having tested anything. On a developer's
// machine PONTIS_ALLOW_SKIP=1 turns such failures into skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace pontis::testing {

inline bool skipAllowed() {
  const char* v = std::getenv("PONTIS_ALLOW_SKIP");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace pontis::testing

// Ends the test (or the SetUp or void helper it is in) unless `available`:
// a failure naming `what`, or a skip under PONTIS_ALLOW_SKIP=1.
#define PONTIS_REQUIRE(available, what)                                                             \
  do {                                                                                              \
    if (!(available)) {                                                                             \
      if (::pontis::testing::skipAllowed()) {                                                       \
        GTEST_SKIP() << "missing prerequisite: " << (what);                                         \
      }                                                                                             \
      GTEST_FAIL() << "missing prerequisite: " << (what) << " (PONTIS_ALLOW_SKIP=1 skips instead)"; \
    }                                                                                               \
  } while (0)

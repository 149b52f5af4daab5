// Test helper: compares two parsed heads field by field, so a failure names
// the field that differs.
#pragma once

#include <gtest/gtest.h>

#include "website/core/request_state.h"

namespace zelmor::testing {

inline void ExpectSameHead(const RequestHead& a, const RequestHead& b) {
  EXPECT_EQ(a.Method, b.Method);
  EXPECT_EQ(a.Path, b.Path);
  EXPECT_EQ(a.Query, b.Query);
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.Body, b.Body);
  EXPECT_EQ(a.HeaderNames, b.HeaderNames);
  EXPECT_EQ(a.HeaderValues, b.HeaderValues);
}

}  // namespace zelmor::testing

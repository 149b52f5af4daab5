#include "monitor/main_layout.h"

#include <gtest/gtest.h>

namespace zelmor::monitor {
namespace {

TEST(MainLayout, FollowsTheClientSize) {
  MainControlSizes sizes{.status_bar_height = 20,
                         .address_height = 24,
                         .label_width = 80,
                         .label_height = 24,
                         .stop_width = 80,
                         .stop_height = 24,
                         .start_width = 80,
                         .start_height = 24,
                         .row_height = 26};
  // clang-format off
  struct Case { int width, height; MainLayout expected; };
  const Case cases[] = {
      {600, 400, {{0, 0, 600, 316}, {0, 316, 360, 24}, {360, 316, 80, 24}, {440, 316, 80, 24},
                  {520, 316, 80, 24}, {0, 340, 200, 26}, {200, 340, 200, 26}, {400, 340, 200, 26}}},
      {508, 369, {{0, 0, 508, 285}, {0, 285, 268, 24}, {268, 285, 80, 24}, {348, 285, 80, 24},
                  {428, 285, 80, 24}, {0, 309, 169, 26}, {169, 309, 169, 26}, {338, 309, 169, 26}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    MainLayout got = LayOutMainWindow(c.width, c.height, sizes);
    EXPECT_EQ(got.list, c.expected.list) << c.width;
    EXPECT_EQ(got.address, c.expected.address) << c.width;
    EXPECT_EQ(got.label, c.expected.label) << c.width;
    EXPECT_EQ(got.stop, c.expected.stop) << c.width;
    EXPECT_EQ(got.start, c.expected.start) << c.width;
    EXPECT_EQ(got.auto_run_sys, c.expected.auto_run_sys) << c.width;
    EXPECT_EQ(got.auto_run_srv, c.expected.auto_run_srv) << c.width;
    EXPECT_EQ(got.edit, c.expected.edit) << c.width;
  }
}

}  // namespace
}  // namespace zelmor::monitor

#include "placement.hpp"

#include <gtest/gtest.h>

using namespace zolva::app;
using namespace std::chrono_literals;

TEST(zolva_app_placement, UnderTrayCentresOnTheIconAndTruncates) {
  struct Case {
    TrayRect tray;
    Size window;
    Point want;
  } cases[] = {
      {{1000, 0, 24, 24}, {300, 500}, {1000 + 12 - 150, 0}},
      // Fractions are cut before halving: 1000.9 -> 1000, 25.9 -> 25 -> 12.
      {{1000.9, 3.7, 25.9, 24}, {300, 500}, {1000 + 12 - 150, 3}},
      // Odd window width: 301 / 2 = 150.
      {{10, 20, 31, 31}, {301, 500}, {10 + 15 - 150, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(position_under_tray(c.tray, c.window), c.want);
}

TEST(zolva_app_placement, TopRightOfTheWorkArea) {
  // A 1920x1080 monitor with a 32 px top panel.
  EXPECT_EQ(position_in_top_right({0, 32, 1920, 1048}, {300, 500}, 8), (Point{1920 - 300 - 8, 40}));
  // A second monitor to the right: the offset of its work area is kept.
  EXPECT_EQ(position_in_top_right({1920, 0, 1280, 1024}, {300, 500}, 8), (Point{1920 + 1280 - 308, 8}));
  // A window larger than the area stays inside its top left corner.
  EXPECT_EQ(position_in_top_right({100, 50, 200, 300}, {300, 500}, 8), (Point{100, 50}));
}

TEST(zolva_app_windows, DropWindowLabel) {
  EXPECT_EQ(drop_window_label("device:ab/c:d"), "drop-device-ab-c-d");
  EXPECT_EQ(drop_window_label("device:a/b"), drop_window_label("device:a:b"));
  EXPECT_EQ(drop_window_label("contact:u 1"), "drop-contact-u 1");
}

TEST(zolva_app_windows, UrlencodingAndDropPage) {
  EXPECT_EQ(drop_window_page("contact:u 1"), "index.html?window=drop&target=contact%3Au%201");
  EXPECT_EQ(urlencoding("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(urlencoding("-._~AZaz09"), "-._~AZaz09");
  EXPECT_EQ(urlencoding(std::string_view("\x00\x0f/", 3)), "%00%0F%2F");
  EXPECT_EQ(urlencoding(""), "");
}

TEST(zolva_app_windows, ReopenGuardIsStrictlyUnder350ms) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(recently_hidden(std::nullopt, t0));
  EXPECT_TRUE(recently_hidden(t0, t0));
  EXPECT_TRUE(recently_hidden(t0, t0 + 349ms));
  EXPECT_FALSE(recently_hidden(t0, t0 + 350ms));
  EXPECT_FALSE(recently_hidden(t0, t0 + 2s));
}

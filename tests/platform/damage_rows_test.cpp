// The rows a capture grabs again after drawing: which rows the damage marks,
// and when bands of them are cheaper than the whole monitor.
#include "platform/x11/damage_rows.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace pontis::platform::x11 {
namespace {

using Rows = std::vector<std::pair<int, int>>;

// Turns the row runs into pairs so that EXPECT_EQ can compare and print them.
Rows asPairs(const std::vector<OsRows>& rows) {
  Rows out;
  for (const auto& r : rows) out.emplace_back(r.top, r.bottom);
  return out;
}

// Marks one byte per monitor row from the rectangles, then reads the marks back as runs. When any
// is given, it receives whether markDrawnRows reported a touched row.
Rows rowsMarkedBy(std::vector<DrawnRect> rects, const OsMonitor& m, bool* any = nullptr) {
  std::vector<uint8_t> flags(size_t(m.height), 0);
  const bool touched = markDrawnRows(rects, m, flags);
  if (any) *any = touched;
  std::vector<OsRows> out{{-1, -1}};  // stale content must be cleared
  flaggedRows(flags, out);
  return asPairs(out);
}

TEST(DamageRows, MarksOnlyTheRowsOfTheMonitorThatWereDrawnOn) {
  // Its left edge is x 1920, so the case ending at 1900 + 20 touches no column. Rows are
  // monitor-local: y 100 with height 20 gives the run {100, 120}.
  const OsMonitor right{1920, 0, 1280, 1024};  // the second monitor of two side by side
  struct Case {
    const char* what;
    std::vector<DrawnRect> rects;
    bool touched;
    Rows rows;
  } cases[] = {
      {"nothing drawn", {}, false, {}},
      {"on the other monitor only", {{0, 0, 1920, 1080}}, false, {}},
      {"ending exactly at its left edge", {{1900, 10, 20, 5}}, false, {}},
      {"inside", {{2000, 100, 10, 20}}, true, {{100, 120}}},
      {"across both monitors", {{1800, 50, 300, 2}}, true, {{50, 52}}},
      {"above its top and below its bottom", {{2000, -10, 5, 2000}}, true, {{0, 1024}}},
      {"empty rectangles", {{2000, 10, 0, 5}, {2000, 10, 5, 0}}, false, {}},
      {"overlapping and adjacent runs merge",
       {{2000, 10, 5, 10}, {2100, 15, 5, 10}, {2000, 25, 1, 5}},
       true,
       {{10, 30}}},
      {"separate runs stay apart, top to bottom", {{2000, 900, 5, 1}, {2000, 3, 5, 2}}, true, {{3, 5}, {900, 901}}},
  };
  for (const auto& c : cases) {
    // Starting from the opposite of the wanted value makes the check fail unless the call really
    // sets it.
    bool touched = !c.touched;
    EXPECT_EQ(rowsMarkedBy(c.rects, right, &touched), c.rows) << c.what;
    EXPECT_EQ(touched, c.touched) << c.what;
  }
}

TEST(DamageRows, BandsAreClippedSortedAndMergedWhenClose) {
  std::vector<OsRows> bands{{900, 950}, {-20, 10}, {500, 400}, {100, 120}, {1000, 2000}};
  // Clipping to 1080 turns {-20,10} into {0,10} and {1000,2000} into {1000,1080}. The 90-row gap
  // after {0,10} and the 50-row gap before {1000,1080} are then merged away.
  ASSERT_TRUE(planBands(bands, 1080, 1.0));
  // {-20,10} and {100,120} are closer than a band's cost apart; {500,400} is empty.
  EXPECT_EQ(asPairs(bands), (Rows{{0, 120}, {900, 1080}}));
}

TEST(DamageRows, BandsAreRefusedWhenTheyCostMoreThanTheShare) {
  struct Case {
    const char* what;
    std::vector<OsRows> bands;
    double share;
    bool banded;
    int height = 1080;
  } cases[] = {
      {"none", {}, kBandGrabShare, false},
      {"only outside the monitor", {{1200, 1300}, {-5, 0}}, kBandGrabShare, false},
      {"a few rows", {{10, 20}}, kBandGrabShare, true},
      {"most of the screen", {{0, 1000}}, kBandGrabShare, false},
      {"two bands: the second counts as a band's cost", {{0, 300}, {700, 800}}, kBandGrabShare, true},
      {"two bands over the share with their cost", {{0, 500}, {800, 1000}}, kBandGrabShare, false},
      {"share 0: never banded", {{10, 11}}, 0.0, false},
      {"more bands than allowed",
       {{0, 1},
        {300, 301},
        {600, 601},
        {900, 901},
        {1200, 1201},
        {1500, 1501},
        {1800, 1801},
        {2100, 2101},
        {2400, 2401}},
       100.0,
       false,
       2500},
      {"as many bands as allowed",
       {{0, 1}, {300, 301}, {600, 601}, {900, 901}, {1200, 1201}, {1500, 1501}, {1800, 1801}, {2100, 2101}},
       100.0,
       true,
       2500},
  };
  for (const auto& c : cases) {
    auto bands = c.bands;
    // Each case gets its own copy, since planBands rewrites the list it is given, as the test
    // above shows.
    EXPECT_EQ(planBands(bands, c.height, c.share), c.banded) << c.what;
  }
}

}  // namespace
}  // namespace pontis::platform::x11

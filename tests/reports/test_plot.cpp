/*
 * Checks tick choice, time texts, cell geometry and colour parsing against numbers worked out by
 * hand, and the drawing only through the size of the PNG it yields. Geometry is in points, 72 to
 * the inch, with y growing downwards.
 */
#include "reports/plot.h"

#include <gtest/gtest.h>

#include <cmath>

#include "report_fixture.h"

namespace rvlt::plot {
namespace {

TEST(NiceTicks, StepsAtOneTwoTwoAndAHalfOrFiveTimesAPowerOfTen) {
  struct Case {
    double lo, hi;
    int max_ticks;
    std::vector<double> want;
  };
  // The step is the smallest one that keeps within max_ticks. From 0 to 100 with at most 5 ticks,
  // a step of 20 would give 6, so 25 is taken; from -5 to 105 with at most 9, a step of 10 would
  // give 11, so 20 is taken.
  const Case cases[] = {
      {-5, 105, 9, {0, 20, 40, 60, 80, 100}},
      {0, 100, 5, {0, 25, 50, 75, 100}},
      {0.1, 0.46, 5, {0.1, 0.2, 0.3, 0.4}},
      {-1, 1, 3, {-1, 0, 1}},
  };
  for (const Case& c : cases) {
    const auto ticks = nice_ticks(c.lo, c.hi, c.max_ticks);
    ASSERT_EQ(ticks.size(), c.want.size()) << c.lo << " " << c.hi;
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.want[i], 1e-12);
  }
  // A range without width or with a NaN bound has no usable step and yields no ticks.
  EXPECT_TRUE(nice_ticks(1, 1, 5).empty());
  EXPECT_TRUE(nice_ticks(0, NAN, 5).empty());
}

TEST(FormatTime, WritesEnglishMonthsWhateverTheLocale) {
  const double t = 1767225600 + 28 * 86400 + 13 * 3600 + 5 * 60;  // 2026-01-29 13:05 UTC
  EXPECT_EQ(format_time(t, "%d %b"), "29 Jan");
  EXPECT_EQ(format_time(t, "%Y-%m-%d %H:%M"), "2026-01-29 13:05");
  // Forty days after 29 January is 10 March, two month ends later; "%%" yields a single percent
  // sign.
  EXPECT_EQ(format_time(t + 40 * 86400, "%b %Y %%"), "Mar 2026 %");
}

TEST(GridCells, HonoursRatiosAndGapsAsFractionsOfTheMeanCell) {
  Figure figure;
  figure.width_in = 15;
  figure.height_in = 9;
  // The grid is 0.8 * 9 * 72 = 518.4 points high, shared by two rows and a gap of 0.32 mean rows,
  // so a mean row is 518.4 / 2.32, about 223.4 points. Cells are numbered row by row, which makes
  // index 3 the first cell of the second row.
  GridSpec grid{2, 3, {1.05, 1.0}, {}, 0.32, 0.28, 0.1, 0.9, 0.1, 0.9};
  const auto cells = grid_cells(figure, grid);
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_NEAR(cells[0].h / cells[3].h, 1.05, 1e-12);
  const double mean_h = (cells[0].h + cells[3].h) / 2, mean_w = cells[0].w;
  EXPECT_NEAR(cells[3].y - (cells[0].y + cells[0].h), 0.32 * mean_h, 1e-9);
  EXPECT_NEAR(cells[1].x - (cells[0].x + cells[0].w), 0.28 * mean_w, 1e-9);
  EXPECT_NEAR(cells[2].x + cells[2].w, 0.9 * 15 * 72, 1e-9);
  EXPECT_NEAR(cells[0].y, 0.1 * 9 * 72, 1e-9);
  const Rect wide = span(cells, 3, 0, 0, 0, 1);
  EXPECT_NEAR(wide.x + wide.w, cells[1].x + cells[1].w, 1e-9);
}

TEST(HexColor, ReadsHashRrggbbOnly) {
  const Color c = hex_color("#0693E3", 0.15);
  EXPECT_NEAR(c.r, 6 / 255.0, 1e-12);
  EXPECT_NEAR(c.g, 0x93 / 255.0, 1e-12);
  EXPECT_NEAR(c.b, 0xE3 / 255.0, 1e-12);
  EXPECT_EQ(c.a, 0.15);
  EXPECT_THROW(hex_color("0693E3"), std::invalid_argument);
  EXPECT_THROW(hex_color("#0693G3"), std::invalid_argument);
}

TEST(RenderPng, CropsToTheDrawnContentPlusTheMargin) {
  Figure figure;
  figure.width_in = 4;
  figure.height_in = 3;
  figure.texts.push_back({"x", 72, 72, false, 10, false, {0, 0, 0, 1}});
  const std::string png = render_png(figure, 72, 0.5);
  ASSERT_GT(png.size(), 24u);
  // Reads four bytes, highest first. A PNG keeps its width at byte 16 and its height at byte 20;
  // the cast stops bytes above 0x7f from being sign-extended.
  auto u32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  // One small glyph at (1 in, 1 in) with half an inch around it.
  EXPECT_LT(u32(16), 100u);
  // At 72 dots to the inch the two margins take 36 pixels each, so more than 72 means that the
  // glyph is there, and less than 100 that the 288-pixel figure was cropped.
  EXPECT_GT(u32(16), 72u);
  EXPECT_LT(u32(20), 100u);
}

}  // namespace
}  // namespace rvlt::plot

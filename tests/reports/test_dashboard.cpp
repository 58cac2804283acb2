/*
 * Draws dashboards from the demo and the tiny result and checks them as PNG images, either written
 * to a path by create_dashboard or returned as bytes by dashboard_png. Written files are read back
 * through cairo, which shows that they decode and how large they are. Incomplete series must be
 * refused with InputError, and drawings made in parallel must equal one made alone. The last tests
 * cover _dates, which turns a result's timestamp texts into microsecond time points.
 */
#include "reports/dashboard.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/model/errors.h"
#include "reports/plot.h"
#include "report_fixture.h"

namespace rvlt {
namespace {

struct Decoded {
  int width = 0, height = 0;
  // The default is an error status, so a Decoded that was never filled cannot pass for a readable
  // image.
  cairo_status_t status = CAIRO_STATUS_NULL_POINTER;
};

Decoded decode(const std::string& path) {
  // For an unreadable file cairo returns a surface in an error state, not null, so the calls below
  // stay valid and the status carries the failure.
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  Decoded d{cairo_image_surface_get_width(image), cairo_image_surface_get_height(image), cairo_surface_status(image)};
  cairo_surface_destroy(image);
  return d;
}

TEST(Dashboard, WritesACroppedPngThatDecodes) {
  testing::ScratchDir dir;
  // The nested folder does not exist yet; create_dashboard has to make it.
  const std::string path = dir.file("nested/report-dashboard.png");
  EXPECT_EQ(create_dashboard(testing::demo_result(), path), path);
  const Decoded d = decode(path);
  ASSERT_EQ(d.status, CAIRO_STATUS_SUCCESS);
  // 15 × 9 in at 180 dpi before cropping; the crop takes only the margins.
  EXPECT_LE(d.width, 2700);
  EXPECT_LE(d.height, 1620);
  // The lower bounds let the crop take at most 399 pixels of width and 219 of height.
  EXPECT_GT(d.width, 2300);
  EXPECT_GT(d.height, 1400);
}

TEST(Dashboard, DrawsResultsWithFewModesAndDriversAndAnyName) {
  testing::ScratchDir dir;
  AnalysisResult r = testing::tiny_result();
  r.asset_name = "<b>x</b> & \"q\" \u00b0 \u2192 \xff";  // markup-looking, non-ASCII and invalid UTF-8
  r.failure_modes.clear();
  r.top_drivers.clear();
  create_dashboard(r, dir.file("d.png"));
  EXPECT_EQ(decode(dir.file("d.png")).status, CAIRO_STATUS_SUCCESS);
}

TEST(Dashboard, RejectsResultsMissingOrShortSeries) {
  AnalysisResult missing = testing::tiny_result();
  missing.series.items.erase(missing.series.items.begin() + 3);  // motor_temp_c
  EXPECT_THROW(dashboard_png(missing), InputError);

  AnalysisResult short_series = testing::tiny_result();
  // This leaves two values against three timestamps.
  short_series.series.find("liquid_rate_bpd")->pop_back();
  EXPECT_THROW(dashboard_png(short_series), InputError);
}

TEST(Dashboard, ConcurrentDrawingsMatchASerialOne) {
  const std::string serial = dashboard_png(testing::demo_result());
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  // The vector already has its four elements, so the references stay valid and each thread writes
  // only its own string.
  for (auto& out : outputs) threads.emplace_back([&out] { out = dashboard_png(testing::demo_result()); });
  for (auto& t : threads) t.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing the PNG bytes.
  for (const auto& out : outputs) EXPECT_TRUE(out == serial);
}

TEST(Dates, ReadsIsoTextsWithOffsetsZAndFractions) {
  AnalysisResult r;
  r.timestamps = {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.000500+00:00", "2026-01-01T01:00:00Z",
                  "2026-01-01T03:00:00+02:00"};
  const auto dates = _dates(r);
  ASSERT_EQ(dates.size(), 4u);
  const auto base = dates[0].time_since_epoch().count();
  EXPECT_EQ(base, 1767225600LL * 1000000);
  EXPECT_EQ(dates[1].time_since_epoch().count() - base, 500);
  EXPECT_EQ(dates[2].time_since_epoch().count() - base, 3600LL * 1000000);
  EXPECT_EQ(dates[3].time_since_epoch().count() - base, 3600LL * 1000000);  // 03:00+02:00 is 01:00 UTC
}

TEST(Dates, RejectsTextsThatAreNotIso) {
  AnalysisResult r;
  r.timestamps = {"yesterday"};
  EXPECT_THROW(_dates(r), InputError);
}

}  // namespace
}  // namespace rvlt

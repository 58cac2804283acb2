// core/analysis/forecast.cpp
#include "core/analysis/forecast.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <date/date.h>

#include "core/model/calibration.h"
#include "core/io/numbers.h"
#include "core/analysis/primitives.h"
#include "core/io/timestamps.h"

namespace rvlt {
namespace {

constexpr const char* TREND_METHOD = "health-index trend to critical threshold";
constexpr const char* EXCEEDED_METHOD = "critical threshold already exceeded";
constexpr const char* HAZARD_METHOD = "baseline run-life hazard adjusted by current health";

constexpr double SECONDS_PER_DAY = 86400.0;

// Day numbers (since 1970-01-01) of the first and last dates a four-digit
// year can write.
constexpr std::int64_t FIRST_WRITABLE_DAY = -719162;  // 0001-01-01
constexpr std::int64_t LAST_WRITABLE_DAY = 2932896;   // 9999-12-31

double seconds_since_epoch(Instant t) {
  return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

// Whole days from the install date, as written, to the UTC date of the last
// reading. The install date is free text from a form: anything unreadable,
// and an installation dated after the data, counts as a new installation.
double installation_age_days(const std::string& install_date, Instant last) {
  if (install_date.empty()) return 0.0;
  const auto install_day = iso_calendar_day(install_date);
  if (!install_day) return 0.0;
  const long long age = utc_calendar_day(last) - *install_day;
  return age < 0 ? 0.0 : static_cast<double>(age);
}

std::string day_text(std::int64_t day_number) {
  const date::year_month_day ymd{date::sys_days{date::days{day_number}}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// The UTC date `days` after the last reading. The sum is taken in seconds as
// a double and rounded to the microsecond, the resolution of every instant,
// before its date is read. Extreme thresholds or run-life figures can push
// the sum past any four-digit year, or to an infinity: such dates are clamped
// to 0001-01-01 / 9999-12-31 so the text keeps its form; a NaN, which no
// configuration reaching this point produces, leaves the date of the last
// reading.
std::string predicted_date_text(Instant last, double days) {
  const double t = seconds_since_epoch(last) + days * SECONDS_PER_DAY;
  if (std::isnan(t)) return date_text(last);
  // Well outside the writable years but far inside the range of int64.
  constexpr double LIMIT_SECONDS = 1e15;
  if (t >= LIMIT_SECONDS) return day_text(LAST_WRITABLE_DAY);
  if (t <= -LIMIT_SECONDS) return day_text(FIRST_WRITABLE_DAY);

  double whole = std::trunc(t);
  const double micros = std::nearbyint((t - whole) * 1e6);
  if (micros >= 1e6) whole += 1.0;
  if (micros < 0.0) whole -= 1.0;
  const auto seconds = static_cast<std::int64_t>(whole);
  const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  return day_text(std::clamp(day, FIRST_WRITABLE_DAY, LAST_WRITABLE_DAY));
}

// Rounding is only defined for finite values; an infinite day count (an
// infinite run-life) is reported as it is.
double one_decimal(double value) { return std::isfinite(value) ? round_to_decimals(value, 1) : value; }

}  // namespace

ForecastResult _forecast(const Series& risk, const std::vector<Instant>& timestamps, const AssetConfig& asset,
                         double quality) {
  const std::size_t n = risk.size();
  const std::size_t window = std::max(calibration::FORECAST_MIN_WINDOW_ROWS,
                                      std::min(n / 3, calibration::FORECAST_MAX_WINDOW_ROWS));
  const auto [slope, r2] = _trend_per_day(risk, timestamps, window);

  // The span is taken from the exact microsecond difference, not from two
  // separately rounded instants.
  const double span_seconds = static_cast<double>((timestamps.back() - timestamps.front()).count()) / 1e6;
  const double span_days = std::max(span_seconds / SECONDS_PER_DAY, 0.01);
  using namespace calibration;
  double confidence =
      _clip01(FORECAST_CONFIDENCE_BASE + FORECAST_CONFIDENCE_FIT * r2 + FORECAST_CONFIDENCE_QUALITY * quality +
              FORECAST_CONFIDENCE_SPAN * std::min(1.0, span_days / FORECAST_FULL_SPAN_DAYS));

  const double latest = risk.back();
  const double critical = asset.critical_threshold;
  double days = 0.0;
  std::string method;
  if (slope > FORECAST_MIN_SLOPE_PER_DAY && latest < critical) {
    days = std::max(0.0, (critical - latest) / slope);
    method = TREND_METHOD;
  } else if (latest >= critical) {
    days = 0.0;
    method = EXCEEDED_METHOD;
  } else {
    const double multiplier = std::exp(HAZARD_RISK_GROWTH * std::max(0.0, latest - HAZARD_HEALTHY_RISK));
    const double age = installation_age_days(asset.install_date, timestamps.back());
    const double residual_life = std::max(HAZARD_MIN_RESIDUAL_DAYS, asset.baseline_mtbf_days - age);
    const double hazard_median = std::log(2.0) * asset.baseline_mtbf_days / multiplier;
    days = std::min(residual_life, hazard_median);
    confidence *= HAZARD_CONFIDENCE_FACTOR;
    method = HAZARD_METHOD;
  }

  const double uncertainty =
      std::max(FORECAST_MIN_UNCERTAINTY_DAYS, days * (FORECAST_UNCERTAINTY_BASE + FORECAST_UNCERTAINTY_DOUBT * (1.0 - confidence)));
  const double earliest = std::max(0.0, days - uncertainty);
  const double latest_days = days + uncertainty;

  ForecastResult result;
  result.predicted_days_to_critical = one_decimal(days);
  result.earliest_days = one_decimal(earliest);
  result.latest_days = one_decimal(latest_days);
  result.predicted_date = predicted_date_text(timestamps.back(), days);
  result.method = std::move(method);
  result.trend_per_day = slope;
  result.trend_r2 = r2;
  result.confidence = confidence;
  return result;
}

}  // namespace rvlt

// core/model/calibration.h
//
// The calibration constants of the analytics engine, in one place. They are
// fixed by the screening method, not configured: changing one changes every
// stored result's meaning, so each says why it has the value it has.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace rvlt::calibration {

// --- History -----------------------------------------------------------------
// Below this many rows there is no baseline to screen against: the readers
// refuse such a file, the pipeline such a history, and the backtest replays
// nothing that sees fewer.
inline constexpr std::size_t MIN_HISTORY_ROWS = 8;

// The message for a history below MIN_HISTORY_ROWS; the readers speak of
// time-ordered rows because they sort and de-duplicate before counting.
inline std::string too_few_rows_message(bool time_ordered) {
  return "At least " + std::to_string(MIN_HISTORY_ROWS) + (time_ordered ? " time-ordered" : "") +
         " telemetry rows are required.";
}

// --- Derived series ----------------------------------------------------------
// The head and rate are normalised to this drive frequency by the affinity
// laws, and a history without a frequency column runs at it.
inline constexpr double REFERENCE_FREQUENCY_HZ = 60.0;
// The variability (CV) series use a trailing window of a fifth of the rows,
// at least 4 and at most 24 (a day of hourly rows); below 20 rows it is 4.
inline constexpr std::size_t VARIABILITY_WINDOW_MIN_ROWS = 4;
inline constexpr std::size_t VARIABILITY_WINDOW_MAX_ROWS = 24;
inline constexpr std::size_t VARIABILITY_WINDOW_SHORT_HISTORY_ROWS = 20;
inline constexpr std::size_t VARIABILITY_WINDOW_DIVISOR = 5;

// --- Status and alerts -------------------------------------------------------
// The fixed WATCH level; unlike the alert and critical levels it is not part
// of the asset's configuration.
inline constexpr double WATCH_RISK = 0.45;
// The asset's default alert and critical levels (AssetConfig), which the
// figures' reference lines and colour bands also use whatever the asset says.
inline constexpr double DEFAULT_ALERT_RISK = 0.65;
inline constexpr double DEFAULT_CRITICAL_RISK = 0.80;
// The leading-hypothesis alert fires at this fixed probability, independent of
// the configured alert threshold.
inline constexpr double LEADING_HYPOTHESIS_PROBABILITY = 0.65;

// The risk bands at the default levels, highest first: a risk at or above a
// band's `from` (and below the band above) has its status.
struct RiskBand {
  std::string_view status;
  double from;
};
inline constexpr std::array<RiskBand, 3> RISK_BANDS = {{
    {"CRITICAL", DEFAULT_CRITICAL_RISK},
    {"ALERT", DEFAULT_ALERT_RISK},
    {"WATCH", WATCH_RISK},
}};
// The `from` of the band with that status (0 for any other text).
constexpr double band_from(std::string_view status) {
  for (const RiskBand& band : RISK_BANDS)
    if (band.status == status) return band.from;
  return 0.0;
}

// --- Hybrid risk -------------------------------------------------------------
// The fused risk leans on the data-driven anomaly score, backs it with the
// engineering screens, and lets run age nudge it only slightly.
inline constexpr double RISK_WEIGHT_ANOMALY = 0.52;
inline constexpr double RISK_WEIGHT_ENGINEERING = 0.43;
inline constexpr double RISK_WEIGHT_RUN_AGE = 0.05;
// The run-age term is a ramp over the row index: nothing up to 80 % of the
// record, rising linearly towards full weight at 150 % of it. Within a history
// it therefore stays below 2/7, a hint that the latest rows are the oldest
// run, never a verdict.
inline constexpr double RUN_AGE_RAMP_START_SHARE = 0.8;
inline constexpr double RUN_AGE_RAMP_FULL_SHARE = 1.5;
// The fused risk is smoothed by a trailing mean over a tenth of the rows, at
// least 3 (so a single spike of a short history cannot set the status) and at
// most 8 (so a long history still reacts within a few rows).
inline constexpr std::size_t RISK_SMOOTHING_MIN_ROWS = 3;
inline constexpr std::size_t RISK_SMOOTHING_MAX_ROWS = 8;
inline constexpr std::size_t RISK_SMOOTHING_DIVISOR = 10;

// --- Data quality ------------------------------------------------------------
// Required channels present weigh more than completeness of those present.
inline constexpr double QUALITY_WEIGHT_PRESENT = 0.65;
inline constexpr double QUALITY_WEIGHT_COMPLETE = 0.35;
// Below this data quality (strictly) the alerts say that confidence and the
// separation of the failure modes are reduced. With every required channel
// present the quality is at least QUALITY_WEIGHT_PRESENT, so the warning
// comes from a missing required channel or a mostly empty record, never from
// a few gaps alone.
inline constexpr double LIMITED_DATA_QUALITY = 0.75;

// --- Anomaly model -----------------------------------------------------------
// A median absolute deviation times this estimates the standard deviation of
// normally distributed data, so robust z values read like ordinary ones.
inline constexpr double MAD_TO_SIGMA = 1.4826;
// A robust z beyond any finite reading stands at this many sigmas.
inline constexpr double ROBUST_Z_INFINITE = 8.0;
// One feature's |z| counts for at most this much in the residual statistic,
// so a single wild channel cannot dominate it.
inline constexpr double ROBUST_Z_CAP = 6.0;
// A statistic starts to score as anomalous this many robust spreads above
// its baseline median.
inline constexpr double SCORE_ONSET_SPREADS = 2.5;
// Principal components kept: enough to explain this share of the baseline
// variance, but never more than the cap.
inline constexpr double EXPLAINED_VARIANCE_SHARE = 0.9;
inline constexpr std::size_t MAX_COMPONENTS = 8;
// The anomaly score blends the residual (Q), the in-model distance (T2) and
// the capped robust z: Q catches new behaviour, so it weighs most.
inline constexpr double ANOMALY_WEIGHT_Q = 0.45;
inline constexpr double ANOMALY_WEIGHT_T2 = 0.30;
inline constexpr double ANOMALY_WEIGHT_ROBUST = 0.25;

// --- Failure-mode screens and evidence ---------------------------------------
// The screens' intake ramps start at this multiple of the low intake limit...
inline constexpr double SCREEN_INTAKE_START_FACTOR = 1.8;
// ...and the evidence line calls the intake out only from this lower multiple,
// so the text names the pressure only once it is close to the limit.
inline constexpr double EVIDENCE_INTAKE_START_FACTOR = 1.6;
// An evidence line must clear this severity strictly, so a reading just at
// the edge of its band does not crowd out the combined-pattern explanation.
inline constexpr double EVIDENCE_MIN_SEVERITY = 0.08;
// Every mode's confidence: a base, plus the data quality, plus the length of
// the history (full credit at 100 rows, where the baseline and the screens'
// trends are well populated). The weights add up to 1, so a complete history
// of 100 rows or more is fully confident.
inline constexpr double MODE_CONFIDENCE_BASE = 0.35;
inline constexpr double MODE_CONFIDENCE_QUALITY = 0.45;
inline constexpr double MODE_CONFIDENCE_LENGTH = 0.2;
inline constexpr double MODE_CONFIDENCE_FULL_ROWS = 100.0;

// --- Forecast ----------------------------------------------------------------
// The trend is fitted over the last third of the rows, but over at least a
// day of hourly rows (so noise does not set it) and at most ten days (so an
// old regime does not).
inline constexpr std::size_t FORECAST_MIN_WINDOW_ROWS = 24;
inline constexpr std::size_t FORECAST_MAX_WINDOW_ROWS = 240;
// A risk trend flatter than this per day is noise, not a path to critical.
inline constexpr double FORECAST_MIN_SLOPE_PER_DAY = 0.001;
// Confidence: a base, plus the trend's fit, the data quality and how many
// days the data span (full credit at a month).
inline constexpr double FORECAST_CONFIDENCE_BASE = 0.25;
inline constexpr double FORECAST_CONFIDENCE_FIT = 0.35;
inline constexpr double FORECAST_CONFIDENCE_QUALITY = 0.25;
inline constexpr double FORECAST_CONFIDENCE_SPAN = 0.15;
inline constexpr double FORECAST_FULL_SPAN_DAYS = 30.0;
// The run-life hazard grows exponentially with risk above the healthy level.
inline constexpr double HAZARD_RISK_GROWTH = 3.0;
inline constexpr double HAZARD_HEALTHY_RISK = 0.2;
// However old the installation, the hazard estimate never promises less than
// a week of residual life.
inline constexpr double HAZARD_MIN_RESIDUAL_DAYS = 7.0;
// A hazard estimate has no trend behind it, so its confidence is discounted.
inline constexpr double HAZARD_CONFIDENCE_FACTOR = 0.65;
// The range around the forecast: at least three days, otherwise a share of
// the forecast that widens as confidence drops.
inline constexpr double FORECAST_MIN_UNCERTAINTY_DAYS = 3.0;
inline constexpr double FORECAST_UNCERTAINTY_BASE = 0.2;
inline constexpr double FORECAST_UNCERTAINTY_DOUBT = 0.75;

}  // namespace rvlt::calibration

// core/model/calibration.h
//
// The calibration constants of the analytics engine, in one place. They are
// fixed by the screening method, not configured: changing one changes every
// stored result's meaning, so each says why it has the value it has.
#pragma once

#include <cstddef>

namespace rvlt::calibration {

// --- Hybrid risk -------------------------------------------------------------
// The fused risk leans on the data-driven anomaly score, backs it with the
// engineering screens, and lets run age nudge it only slightly.
inline constexpr double RISK_WEIGHT_ANOMALY = 0.52;
inline constexpr double RISK_WEIGHT_ENGINEERING = 0.43;
inline constexpr double RISK_WEIGHT_RUN_AGE = 0.05;

// --- Data quality ------------------------------------------------------------
// Required channels present weigh more than completeness of those present.
inline constexpr double QUALITY_WEIGHT_PRESENT = 0.65;
inline constexpr double QUALITY_WEIGHT_COMPLETE = 0.35;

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

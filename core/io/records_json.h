// core/io/records_json.h
//
// JSON forms of the records, and building AssetConfig / Thresholds from a
// JSON object. Building starts from the defaults and takes members in the
// object's order; an unknown key, a member of the wrong JSON kind (null
// included) or a value that is not an object throws ConstructionError naming
// the record and the key or field. There is no range check.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

AssetConfig asset_from_json(const Json& object);
Thresholds thresholds_from_json(const Json& object);

// Flat objects with every field in declaration order. pump_stages is written
// as an integer while it is whole. An asset's alarm members follow only when
// set: alarm_baseline_start and alarm_baseline_end as instant texts (read
// by the one timestamp reader, both or neither, the end not before the
// start), and alarm_parameters as an object of overrides by parameter name
// (core/model/alarm_calibration.h: a count as an integer, a flag as a
// boolean, each within its range). A bad one throws ConstructionError
// naming it, as any other member does.
Json to_json(const AssetConfig& asset);
Json to_json(const Thresholds& limits);
Json to_json(const FailureModeResult& mode);
Json to_json(const ForecastResult& forecast);  // null for absent optional values

// The whole result, sixteen members in declaration order; shares nothing with
// the record.
Json to_dict(const AnalysisResult& result);

// The exact inverse of to_dict, for results read back from the library: for
// every result r, to_dict(result_from_dict(to_dict(r))) writes the same text.
// All sixteen members are required; reals may arrive as integers, NaN and the
// infinities as their bare tokens. A missing or unknown member, or one of the
// wrong JSON kind, throws ConstructionError naming "AnalysisResult" and the
// member's path (forecast.method, failure_modes[2].evidence ...).
AnalysisResult result_from_dict(const Json& object);

}  // namespace rvlt

// storage/asset_library.h
//
// The local SQLite library of assets and assessments. One connection per
// operation, every write in one transaction, statements always parameterised;
// no lock of its own, so any thread may call it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

// $RVLT_ESP_DATA_DIR, else ($LOCALAPPDATA or home)/Ravolith/Welvantis, created
// with its parents, followed by "assets.db".
std::string default_db_path();

struct AssessmentRow {
  std::int64_t id = 0;
  std::string asset_name;
  std::string generated_at;
  std::string status;
  double risk = 0.0;
};

// One asset with the count of its assessments and the latest of them (absent
// values when it has none).
struct AssetSummary {
  std::string name;
  std::string updated_at;
  std::int64_t assessments = 0;
  std::optional<std::string> last_status;
  std::optional<double> last_risk;
  std::optional<std::string> last_generated_at;
  std::string asset_json;  // the stored configuration, as written
  // Of the latest assessment: its first ranked mode and its forecast days to
  // critical (absent when the forecast has none).
  std::optional<std::string> last_leading_mode;
  std::optional<double> last_days_to_critical;
  // The risks of the latest RISK_TREND_POINTS assessments, oldest first.
  std::vector<double> risk_trend;
};

inline constexpr std::size_t RISK_TREND_POINTS = 30;

struct AssetFigures {
  std::optional<std::string> status;  // of the latest assessment
  std::int64_t open_alarms = 0;
};

// One stored assessment with its result_json exactly as the database holds it.
struct StoredAssessment {
  AssessmentRow row;
  std::string result_json;
};

class AssetLibrary {
 public:
  // Empty path: default_db_path(). Creates the parent directory and the schema.
  explicit AssetLibrary(std::string path = {});

  void save_asset(const AssetConfig& asset, const Thresholds& limits) const;
  std::pair<AssetConfig, Thresholds> load_asset(const std::string& asset_name) const;  // NotFoundError
  std::vector<std::string> list_assets() const;
  void delete_asset(const std::string& asset_name) const;  // delete_asset_counted, without the count
  std::int64_t save_assessment(const AnalysisResult& result) const;
  // The same with the result's compact JSON text already written (it must be
  // exactly that text); it is bound where it lies, without a copy.
  std::int64_t save_assessment(const AnalysisResult& result, std::string_view result_json) const;
  std::vector<AssessmentRow> list_assessments(const std::optional<std::string>& asset_name = std::nullopt,
                                              std::int64_t limit = 100) const;
  Json load_assessment(std::int64_t assessment_id) const;  // NotFoundError

  // Every asset, most recently updated first (ties: the one with the newer
  // assessment first, then by name). The leading mode and days to critical
  // come from the table `assessment_outlook` beside the two tables, filled
  // by save_assessment and, when the table is made in an older database,
  // once from the stored result texts.
  std::vector<AssetSummary> list_asset_summaries() const;
  // What a list of watched wells shows of their assets, by asset name, read
  // at once: the summaries' `last_status` without their walks of every
  // asset's assessments, and the open alarm episodes (storage/alarm_store.h;
  // shelved or not). An asset with neither is absent.
  std::map<std::string, AssetFigures> asset_figures() const;
  // The row and its stored text, unparsed; NotFoundError for an unknown id.
  StoredAssessment load_stored_assessment(std::int64_t assessment_id) const;
  // Deletes the asset, its assessments, its remembered import objects
  // (storage/import_memory.h) and its alarm episodes (storage/alarm_store.h)
  // in one transaction and returns how many
  // assessments went; nothing when neither the asset nor any assessment of
  // that name was stored.
  std::optional<std::int64_t> delete_asset_counted(const std::string& asset_name) const;

  const std::string path;
};

}  // namespace rvlt

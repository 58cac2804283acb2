// Tests of the channel table: that its rows agree with the modules that read
// by name (the reader, the units, the derived series), and that a reading's
// header texts land on it.
#include "core/model/channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "core/analysis/demo.h"
#include "core/analysis/derived_series.h"
#include "core/io/telemetry_csv.h"
#include "core/io/units.h"

namespace rvlt {
namespace {

TEST(ChannelTable, NamesAliasesAndPhrasesAreEachTakenOnce) {
  std::set<std::string_view> names{TIME_COLUMN};
  for (const Channel& c : CHANNELS) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  std::set<std::string_view> aliases;
  for (const auto& [alias, canonical] : ALIASES) {
    EXPECT_TRUE(aliases.insert(alias).second) << alias;
    EXPECT_FALSE(names.contains(alias)) << alias << " is a canonical name";
  }
  std::set<std::pair<std::string_view, std::string_view>> phrases;
  for (const ChannelSynonym& s : channel_synonyms()) {
    EXPECT_TRUE(phrases.insert({s.channel, s.phrase}).second) << s.phrase;
    EXPECT_FALSE(s.phrase.empty()) << s.channel;
    EXPECT_EQ(s.phrase.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 "), std::string_view::npos)
        << s.phrase;
    EXPECT_TRUE(s.weight > 0.0 && s.weight <= 1.0) << s.phrase;
  }
}

TEST(ChannelTable, SynonymWeightsAreReadFromTheirRows) {
  const auto synonyms = channel_synonyms();
  const auto weight_of = [&](std::string_view channel, std::string_view phrase) {
    for (const ChannelSynonym& s : synonyms)
      if (s.channel == channel && s.phrase == phrase) return s.weight;
    return -1.0;
  };
  EXPECT_EQ(weight_of("motor_current_a", "motor current"), 1.0);
  EXPECT_EQ(weight_of("motor_current_a", "output current"), 0.9);
  EXPECT_EQ(weight_of("liquid_rate_bpd", "flow"), 0.8);
  EXPECT_EQ(weight_of("liquid_rate_bpd", "rate"), 0.6);
  EXPECT_EQ(weight_of("liquid_rate_bpd", "liqrate"), 1.0);  // the row's last phrase
}

// A reading's unit is the one the unit conversions convert into, so a value
// the import converts is in the unit the warnings and the page name.
TEST(ChannelTable, EveryReadingIsInTheUnitItsNameConvertsInto) {
  for (const Channel& c : CHANNELS) {
    if (c.derived) continue;
    EXPECT_EQ(channel_unit(c.name), c.unit) << c.name;
    const auto same = unit_conversion(c.name, c.unit);
    ASSERT_TRUE(same.has_value()) << c.name;
    EXPECT_EQ(same->factor, 1.0) << c.name;
    EXPECT_EQ(same->offset, 0.0) << c.name;
    EXPECT_LT(c.low, c.high) << c.name;
    EXPECT_EQ(_canonical_header(c.name), c.name);
  }
}

// The derived rows are the series derive_series computes, stored after the
// readings in the table's order; a row without a formula would read as zeros.
TEST(ChannelTable, DerivedRowsAreTheSeriesDeriveSeriesAdds) {
  const TelemetryHistory history = generate_demo_history(64);
  const SeriesMap series = derive_series(history, AssetConfig{});
  ASSERT_EQ(series.items.size(), history.data.size() + DERIVED_SERIES.size());
  for (std::size_t i = 0; i < DERIVED_SERIES.size(); ++i)
    EXPECT_EQ(series.items[history.data.size() + i].first, DERIVED_SERIES[i]);
  for (const std::string_view name : KPI_SERIES) EXPECT_FALSE(find_channel(name)->kpi_label.empty()) << name;
}

// Header texts a field file writes for each reading, the alias first.
TEST(ChannelTable, HeaderTextsReachTheirReading) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Date", "timestamp"},
      {"Motor Amps", "motor_current_a"},
      {"PIP", "intake_pressure_psi"},
      {"Rate", "liquid_rate_bpd"},
      {"Leakage Current", "current_leakage_ma"},
      {"phase_a_current_a", "phase_a_current_a"},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(_canonical_header(header), want) << header;
}

}  // namespace
}  // namespace rvlt

// Conversions of field units into the channels' units.
#include "core/io/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace rvlt {
namespace {

// Field values are converted into a channel's unit through the factor and offset that
// unit_conversion returns, and the results are compared with figures worked out from the units'
// definitions. Refused units must give no conversion and a reason instead. The remaining tests tie
// channel_unit, unit_choices and unit_conversion together, so that the units offered for a channel
// can be converted and the first one is its own.
constexpr double PSI_PA = 6894.757293168361;  // 0.45359237 kg × 9.80665 m/s² / (0.0254 m)²

TEST(UnitConversion, ConvertsExactlyIntoTheChannelUnit) {
  struct Case {
    const char* channel;
    const char* unit;
    double in;
    double want;
  };
  // The offset is applied after the factor: 212 °F times 5/9 is 117.78, and adding -17.78 gives
  // 100 °C. For flow, a barrel holds 42 US gallons, so 42 gpm is one barrel a minute, or 1440 a
  // day.
  const Case cases[] = {
      {"intake_pressure_psi", "psia", 1234.5, 1234.5},
      {"intake_pressure_psi", "bar", 10.0, 1e6 / PSI_PA},
      {"intake_pressure_psi", "kPa", 6894.757293168361, 1000.0},
      {"discharge_pressure_psi", "Pa", 4230328.642, 4230328.642 / PSI_PA},
      {"discharge_pressure_psi", "MPa", 20.0, 20e6 / PSI_PA},
      {"discharge_pressure_psi", "kg/cm²", 1.0, 98066.5 / PSI_PA},
      {"motor_temp_c", "K", 373.15, 100.0},
      {"motor_temp_c", "°F", 212.0, 100.0},
      {"motor_temp_c", "degC", 81.5, 81.5},
      {"intake_temp_c", "F", -40.0, -40.0},
      {"liquid_rate_bpd", "m³/d", 0.158987294928, 1.0},
      {"liquid_rate_bpd", "m3/d", 100.0, 100.0 / 0.158987294928},
      {"liquid_rate_bpd", "L/min", 1.0, 1440.0 / 158.987294928},
      {"liquid_rate_bpd", "gpm", 42.0, 1440.0},
      {"motor_current_a", "mA", 2500.0, 2.5},
      {"current_leakage_ma", "A", 0.004, 4.0},
      {"current_leakage_ma", "mA", 4.0, 4.0},
      {"vibration_g", "m/s2", 9.80665, 1.0},
      {"vibration_g", "m/s²", 19.6133, 2.0},
      {"gas_volume_fraction_pct", "fraction", 0.25, 25.0},
      {"gas_volume_fraction_pct", "%", 25.0, 25.0},
      {"sand_ppm", "%", 0.01, 100.0},
      {"frequency_hz", "Hz", 55.0, 55.0},
      {"motor_voltage_v", "kV", 2.3, 2300.0},
      {"motor_voltage_v", "", 2300.0, 2300.0},  // no unit: the channel's own
  };
  for (const Case& c : cases) {
    const auto k = unit_conversion(c.channel, c.unit);
    // This has to stop the test, because the next line reads through the optional.
    ASSERT_TRUE(k.has_value()) << c.channel << " " << c.unit;
    const double got = c.in * k->factor + k->offset;
    // The tolerance is relative for results above 1 and absolute below: 1e-7 for 100, 1e-9 for
    // 0.25.
    EXPECT_NEAR(got, c.want, 1e-9 * std::max(1.0, std::abs(c.want))) << c.channel << " " << c.unit;
  }
}

TEST(UnitConversion, RefusesOtherQuantitiesWithAReason) {
  struct Case {
    const char* channel;
    const char* unit;
    const char* reason;
  };
  const Case cases[] = {
      {"frequency_hz", "rpm", "rpm is a shaft speed, not a drive frequency"},
      {"vibration_g", "mm/s", "mm/s is a vibration velocity, not an acceleration in g"},
      {"intake_pressure_psi", "K", "'K' does not convert to psi"},
      {"motor_temp_c", "furlong", "'furlong' does not convert to °C"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case keeps an earlier reason from passing for a missing one.
    std::string reason;
    EXPECT_FALSE(unit_conversion(c.channel, c.unit, &reason).has_value()) << c.unit;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(UnitConversion, ChannelUnitsFollowTheSuffix) {
  EXPECT_EQ(channel_unit("current_leakage_ma"), "mA");
  EXPECT_EQ(channel_unit("phase_b_current_a"), "A");
  EXPECT_EQ(channel_unit("intake_temp_c"), "°C");
  EXPECT_EQ(channel_unit("gas_volume_fraction_pct"), "%");
  EXPECT_EQ(channel_unit("timestamp"), "");
}

TEST(UnitConversion, EveryOfferedUnitConverts) {
  for (const char* channel : {"intake_pressure_psi", "motor_temp_c", "motor_current_a", "current_leakage_ma",
                              "motor_voltage_v", "vibration_g", "frequency_hz", "liquid_rate_bpd",
                              "gas_volume_fraction_pct", "sand_ppm"}) {
    const auto units = unit_choices(channel);
    // The list must not be empty before front() is called on it.
    ASSERT_FALSE(units.empty()) << channel;
    EXPECT_EQ(units.front(), channel_unit(channel));
    for (const std::string& unit : units) {
      const auto k = unit_conversion(channel, unit);
      EXPECT_TRUE(k.has_value()) << channel << " " << unit;
    }
    // The channel's own unit comes first, so taking that choice must leave the values as they are.
    EXPECT_TRUE(unit_conversion(channel, units.front())->identity()) << channel;
  }
}

}  // namespace
}  // namespace rvlt

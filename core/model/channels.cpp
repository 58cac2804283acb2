// core/model/channels.cpp
#include "core/model/channels.h"

#include <charconv>

namespace rvlt {

// Splits each channel's comma-separated list into items with an optional weight: "a, b:0.5" yields
// a at 1.0 and b at 0.5.
std::vector<ChannelSynonym> channel_synonyms() {
  std::vector<ChannelSynonym> out;
  for (const Channel& c : CHANNELS) {
    std::string_view rest = c.synonyms;
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view item = rest.substr(0, comma);
      // Clamped because the last item has no comma after it.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      double weight = 1.0;
      if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
        // Text that is not a number leaves the weight at 1.0.
        std::from_chars(item.data() + colon + 1, item.data() + item.size(), weight);
        item = item.substr(0, colon);
      }
      out.push_back({c.name, item, weight});
    }
  }
  return out;
}

}  // namespace rvlt

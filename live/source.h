// live/source.h
//
// A source of live readings: a watched folder, an MQTT subscription, and
// later others (Modbus, OPC UA), each one more file behind this interface.
//
// The one promise every source keeps: it hands a batch to the sink and
// acknowledges it upstream (moves the file to done/, acknowledges the MQTT
// message) only after the sink has answered that the batch is durably
// stored. A sink that answers false (the library is locked, the disk is
// full) is telling the source to pause: it acknowledges nothing, keeps what
// it has, and offers it again on a later poll.
//
// A source is used by one thread at a time (its watcher's); `status` may be
// read from another thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/io/json.h"
#include "live/reading.h"

namespace rvlt {

// Stores a batch durably; true once it is committed, false when it cannot be
// stored now (nothing of it is then stored).
using ReadingSink = std::function<bool(const LiveBatch&)>;

struct SourceStatus {
  std::string state = "idle";          // "idle", "connected", "reading", "paused", "offline", "error"
  std::optional<Instant> last_reading;  // the latest instant delivered to the sink
  std::string last_error;               // the latest sentence for the error list; empty when none
};

class LiveSource {
 public:
  virtual ~LiveSource() = default;
  // "folder", "mqtt", ...
  virtual std::string kind() const = 0;
  // Delivers what has arrived, waiting at most `wait` for more; returns the
  // number of readings the sink stored. Never throws for bad input (that is
  // an error in the batch); throws only for a fault of the program itself.
  virtual std::size_t poll(const ReadingSink& sink, std::chrono::milliseconds wait) = 0;
  virtual SourceStatus status() const = 0;
};

// What a source is made with: the well it feeds and where the program keeps
// its data; its own settings are the source's object of the watch
// configuration (`{"kind": "folder", ...}`), read by the source's own file.
struct SourceContext {
  std::string well;
  std::filesystem::path data_dir;
};

// Each kind of source is one function of this form, listed in one table
// (live/sources.h). Throws InputError with the user's message for settings
// it cannot use.
using SourceFactory = std::unique_ptr<LiveSource> (*)(const SourceContext& context, const Json& settings);

}  // namespace rvlt

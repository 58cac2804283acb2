#include "app/watch_command.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <ostream>

#include "core/io/file_output.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"
#include "live/assessor.h"
#include "live/watch_config.h"
#include "live/watch_lease.h"
#include "live/watcher.h"
#include "storage/asset_library.h"

namespace rvlt {

namespace {

constexpr const char* USAGE = "usage: ravolith-welvantis watch CONFIG.json [--once]";

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested.store(true); }

// How long --once waits for files still being written.
constexpr std::chrono::minutes ONCE_LIMIT(10);

// How often a running watch applies the no-data rule and starts the
// assessments that are due.
constexpr std::chrono::seconds TICK(5);

// Calls the assessor's tick every TICK until it goes out of scope.
class Ticker {
 public:
  explicit Ticker(Assessor& assessor) : thread_([this, &assessor] {
    std::unique_lock lock(mutex_);
    while (!ended_) {
      lock.unlock();
      assessor.tick(now_utc());
      lock.lock();
      wake_.wait_for(lock, TICK, [this] { return ended_; });
    }
  }) {}
  ~Ticker() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace

int run_watch_command(const std::vector<std::string>& arguments, std::ostream& err) {
  std::string config_path;
  bool once = false;
  for (const std::string& a : arguments) {
    if (a == "--once") {
      once = true;
    } else if (a == "-h" || a == "--help") {
      err << USAGE << "\n";
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      err << USAGE << "\nravolith-welvantis watch: error: unrecognized argument " << a << "\n";
      return 2;
    } else if (config_path.empty()) {
      config_path = a;
    } else {
      err << USAGE << "\nravolith-welvantis watch: error: unrecognized argument " << a << "\n";
      return 2;
    }
  }
  if (config_path.empty()) {
    err << USAGE << "\n";
    return 2;
  }
  const std::optional<std::string> text = read_file(config_path);
  if (!text) {
    err << "watch: " << config_path << " cannot be read.\n";
    return 2;
  }
  WatchConfig config;
  try {
    config = parse_watch_config(*text);
  } catch (const InputError& e) {
    err << "watch: " << config_path << ": " << e.what() << "\n";
    return 2;
  }
  std::string db_path;
  try {
    if (config.data_dir) {
      std::filesystem::create_directories(*config.data_dir);
      db_path = platform::path_text(*config.data_dir / "assets.db");
    } else {
      db_path = default_db_path();
    }
    AssetLibrary library(db_path);  // the library's own tables first, as in an ordinary start
  } catch (const std::exception& e) {
    err << "watch: the asset library cannot be opened: " << e.what() << "\n";
    return 1;
  }
  // A scheduled --once that finds a running watch, or a second service,
  // ends at once rather than work the same files and broker a second time.
  std::unique_ptr<WatchLease> lease;
  try {
    std::vector<std::string> ids;
    for (const WatchedWellConfig& well : config.wells) ids.push_back(well.id);
    lease = WatchLease::try_take(db_path, ids);
  } catch (const InputError& e) {
    err << "watch: " << e.what() << "\n";
    return 1;
  }
  if (!lease) {
    const WatchLeaseHolder holder = read_lease_holder(db_path);
    err << "watch: the asset library " << db_path << " is already watched by another program";
    if (holder.process) err << " (process " << *holder.process << ")";
    err << ", so this one ends.\n";
    return 1;
  }
  platform::install_stop_handlers(request_stop);
  try {
    LiveStore store(db_path);
    // The watcher registers the wells (keeping a pinned baseline) before the
    // assessor reads them; no batch is stored before both exist.
    std::unique_ptr<Assessor> assessor;
    Watcher watcher(
        config, store,
        [&assessor](const std::string& well, const std::vector<Instant>& instants) {
          if (assessor) assessor->stored(well, instants);
        },
        &err);
    AssessorOptions options;
    options.assessment_every = config.assessment_every;
    options.progress = [&watcher](const std::string& line) { watcher.say(line); };
    assessor = std::make_unique<Assessor>(config, store, std::move(options));
    const bool failed = !watcher.start_failures().empty();
    if (once) {
      watcher.run_once(ONCE_LIMIT, &stop_requested);
      assessor->tick(now_utc());
      for (const WellStatus& well : watcher.status(now_utc()))
        err << well.id << ": " << well.rows << (well.rows == 1 ? " row stored\n" : " rows stored\n");
      err.flush();
      return failed ? 1 : 0;
    }
    {
      Ticker ticker(*assessor);
      watcher.run(stop_requested);
    }
    err << "watch: stopped\n";
    err.flush();
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    err << "watch: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace rvlt

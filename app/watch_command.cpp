#include "app/watch_command.h"

#include <atomic>
#include <exception>
#include <ostream>

#include "core/io/file_output.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"
#include "live/watch_config.h"
#include "live/watcher.h"
#include "storage/asset_library.h"

namespace rvlt {

namespace {

constexpr const char* USAGE = "usage: ravolith-welvantis watch CONFIG.json [--once]";

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested.store(true); }

// How long --once waits for files still being written.
constexpr std::chrono::minutes ONCE_LIMIT(10);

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
  } catch (const ValueError& e) {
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
  platform::install_stop_handlers(request_stop);
  try {
    LiveStore store(db_path);
    // The incremental assessment is to be called from this hook.
    Watcher watcher(config, store, {}, &err);
    const bool failed = !watcher.start_failures().empty();
    if (once) {
      watcher.run_once(ONCE_LIMIT, &stop_requested);
      for (const WellStatus& well : watcher.status(now_utc()))
        err << well.id << ": " << well.rows << " rows stored\n";
      err.flush();
      return failed ? 1 : 0;
    }
    watcher.run(stop_requested);
    err << "watch: stopped\n";
    err.flush();
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    err << "watch: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace rvlt

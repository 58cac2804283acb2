#include "web_app/live_watch.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"
#include "live/sources.h"

namespace rvlt {

namespace fs = std::filesystem;

namespace {

// Ids travel in paths of the routes and name files: no slash, no control
// character, and short enough to read in a table.
constexpr std::size_t MAX_ID_BYTES = 100;

void check_id(const std::string& id) {
  if (id.size() > MAX_ID_BYTES) throw InputError("id: must be at most 100 bytes long.");
  for (const char c : id)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw InputError("id: must not hold a slash, a backslash or a control character.");
}

// The watch configuration names a new well's members "wells[0].…"; the
// page's form holds one well, so its messages name the member alone.
std::string without_well_prefix(std::string message) {
  const std::string prefix = "wells[0].";
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return message;
}

bool has_live_tables(const std::string& db_path) {
  std::error_code ec;
  if (!fs::exists(platform::text_path(db_path), ec)) return false;
  try {
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'live_wells'");
    return query.executeStep();
  } catch (const SQLite::Exception&) {
    return false;  // a library that cannot be read now has no wells to show now
  }
}

std::string hex_of(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

fs::path secrets_dir(const std::string& db_path) {
  return platform::text_path(db_path).parent_path() / "live-secrets";
}

// Written so that no other user can read it at any moment, where the system
// has such rights.
void write_secret(const fs::path& path, const std::string& secret) {
  fs::create_directories(path.parent_path());
#if defined(_WIN32)
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << secret;
  if (!out.flush()) throw InputError("The password could not be kept beside the asset library.");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  if (written) written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  if (fd >= 0) written = ::close(fd) == 0 && written;
  if (!written) throw InputError("The password could not be kept beside the asset library.");
#endif
}

// The password files this program wrote for a well's sources.
std::vector<fs::path> secret_files(const std::string& db_path, const Json& well) {
  std::vector<fs::path> files;
  const Json* sources = well.is_object() ? well.find("sources") : nullptr;
  if (sources == nullptr || !sources->is_array()) return files;
  const fs::path dir = secrets_dir(db_path);
  for (const Json& source : sources->array) {
    const Json* file = source.is_object() ? source.find("password_file") : nullptr;
    if (file == nullptr || !file->is_string()) continue;
    const fs::path path = platform::text_path(file->text);
    if (path.parent_path() == dir) files.push_back(path);
  }
  return files;
}

void remove_files(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

Json* member_of(Json& object, std::string_view key) {
  for (auto& [name, value] : object.object)
    if (name == key) return &value;
  return nullptr;
}

Json parsed_settings(const WatchedWell& well) {
  try {
    return parse_json(well.settings_json);
  } catch (const std::exception&) {
    return Json::make_object();
  }
}

// A source's settings as answers show them: a password is never among them,
// only whether one is set.
Json shown_source(const Json& source) {
  Json out = Json::make_object();
  bool password = false;
  for (const auto& [key, value] : source.object) {
    if (key == "password" || key == "password_file") {
      password = true;
      continue;
    }
    out.set(key, value);
  }
  const Json* kind = source.find("kind");
  if (password || (kind != nullptr && kind->is_string() && kind->text == "mqtt"))
    out.set("password_set", Json::from_bool(password));
  return out;
}

}  // namespace

namespace {

bool names_sources(const Json& settings) {
  const Json* sources = settings.is_object() ? settings.find("sources") : nullptr;
  return sources != nullptr && sources->is_array() && !sources->array.empty();
}

}  // namespace

bool is_watched(const WatchedWell& well) { return names_sources(parsed_settings(well)); }

WatchedWellConfig watched_config(const WatchedWell& well) {
  WatchConfig config = parse_watch_config("{\"wells\": [" + well.settings_json + "]}");
  if (config.wells.size() != 1 || config.wells[0].id != well.id)
    throw InputError("The stored settings name another well.");
  return std::move(config.wells[0]);
}

LiveWatch::LiveWatch(std::string db_path) : db_path_(std::move(db_path)) {}

LiveWatch::~LiveWatch() { stop(); }

LiveStore* LiveWatch::store_if_made() {
  if (!store_ && has_live_tables(db_path_)) store_ = std::make_unique<LiveStore>(db_path_);
  return store_.get();
}

LiveStore& LiveWatch::store() {
  if (!store_) store_ = std::make_unique<LiveStore>(db_path_);
  return *store_;
}

void LiveWatch::start() {
  std::lock_guard hold(lock_);
  started_ = true;
  if (store_if_made() != nullptr) remake();
}

void LiveWatch::stop() {
  std::thread retry;
  {
    std::lock_guard hold(lock_);
    started_ = false;
    halt();
    lease_.reset();
    elsewhere_ = false;
    lease_stop_.store(true);
    retry = std::move(lease_retry_);
  }
  // Joined without the lock, which a retry under way is waiting for.
  if (retry.joinable()) retry.join();
  lease_stop_.store(false);
}

void LiveWatch::halt() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
  if (ticker_.joinable()) ticker_.join();
  stop_.store(false);
}

void LiveWatch::run() {
  if (!started_ || !watcher_) return;
  thread_ = std::thread([watcher = watcher_.get(), this] { watcher->run(stop_); });
  if (assessor_)
    ticker_ = std::thread([assessor = assessor_.get(), this] {
      // The no-data rule and the due assessments every few seconds; the
      // stop is looked at more often, so that a stop never waits a tick.
      constexpr auto TICK = std::chrono::seconds(5);
      constexpr auto LOOK = std::chrono::milliseconds(100);
      while (!stop_.load()) {
        assessor->tick(now_utc());
        for (auto waited = std::chrono::milliseconds(0); waited < TICK && !stop_.load(); waited += LOOK)
          std::this_thread::sleep_for(LOOK);
      }
    });
}

void LiveWatch::remake() {
  halt();
  settings_views_.clear();
  watcher_.reset();
  assessor_.reset();
  WatchConfig config;
  for (const WatchedWell& well : store().list_wells()) {
    if (!is_watched(well)) continue;
    try {
      config.wells.push_back(watched_config(well));
    } catch (const InputError&) {
      // Settings this build cannot use (a kind it was built without): the
      // well is listed with the reason and its readings stay.
    }
  }
  if (!hold_lease(config)) return;
  // The watcher first (it registers the wells and keeps their stored
  // baselines), then the assessor over them; the hook reaches the assessor
  // only from the polling threads, which start after both exist.
  watcher_ = std::make_unique<Watcher>(config, store(), [this](const std::string& well,
                                                               const std::vector<Instant>& instants) {
    if (assessor_) assessor_->stored(well, instants);
  });
  AssessorOptions options;
  options.assessment_every = config.assessment_every;
  assessor_ = std::make_unique<Assessor>(config, store(), std::move(options));
  run();
}

WatchedWell LiveWatch::known(const std::string& id) {
  LiveStore* store = store_if_made();
  std::optional<WatchedWell> well = store ? store->load_well(id) : std::nullopt;
  if (!well) throw NotFoundError("No watched well is called '" + id + "'.");
  return *well;
}

const LiveWatch::SettingsView& LiveWatch::settings_view(const WatchedWell& stored) {
  const auto [known, added] = settings_views_.try_emplace({stored.id, stored.settings_json});
  SettingsView& view = known->second;
  if (!added) return view;
  const Json settings = parsed_settings(stored);
  view.watched = names_sources(settings);
  if (view.watched) {
    try {
      watched_config(stored);
    } catch (const InputError& e) {
      view.error = e.what();
    }
  }
  if (const Json* sources = settings.is_object() ? settings.find("sources") : nullptr; sources && sources->is_array())
    for (const Json& source : sources->array)
      if (source.is_object()) view.sources.push_back(shown_source(source));
  return view;
}

std::vector<WellStatus> LiveWatch::statuses(Instant now) {
  std::vector<WellStatus> out;
  if (!watcher_) return out;
  out = watcher_->status(now);
  if (assessor_) assessor_->add_status(out);
  return out;
}

LiveWellView LiveWatch::view_of(const WatchedWell& stored, Instant now, std::vector<WellStatus>& statuses,
                                const std::optional<WatchLeaseHolder>& elsewhere) {
  LiveWellView view;
  view.stored = stored;
  const SettingsView& settings = settings_view(stored);
  view.watched = settings.watched;
  view.settings_error = settings.error;
  view.sources = settings.sources;
  if (elsewhere && view.watched)
    view.elsewhere = elsewhere->wells.empty() || std::find(elsewhere->wells.begin(), elsewhere->wells.end(),
                                                           stored.id) != elsewhere->wells.end();
  if (view.watched)
    for (WellStatus& s : statuses)
      if (s.id == stored.id) view.status = std::move(s);
  if (view.status.id.empty()) {
    // Not among the watcher's wells: its figures straight from the store.
    WellStatus& s = view.status;
    s.id = stored.id;
    s.asset_name = stored.asset_name.empty() ? stored.id : stored.asset_name;
    s.paused = stored.paused;
    const LiveFigures f = store().figures(stored.id, now);
    s.last_reading = f.last_reading;
    if (f.last_reading) s.lag = std::chrono::floor<std::chrono::seconds>(now - *f.last_reading);
    s.rows_today = f.rows_today;
    s.rows = f.rows;
    s.errors = store().errors(stored.id, WATCH_STATUS_ERRORS);
  }
  return view;
}

std::vector<LiveWellView> LiveWatch::wells(Instant now) {
  std::lock_guard hold(lock_);
  std::vector<LiveWellView> out;
  LiveStore* store = store_if_made();
  if (store == nullptr) return out;
  // A start that found the library locked watches from the first listing
  // that finds it free.
  if (started_ && !watcher_) remake();
  const std::vector<WatchedWell> stored = store->list_wells();
  if (started_ && !elsewhere_ && registered_since(stored)) remake();
  const std::optional<WatchLeaseHolder> elsewhere = other_watcher();
  // The watcher's status asks the store about each of its wells, so it is
  // asked once for the whole list rather than once a well.
  std::vector<WellStatus> watched = statuses(now);
  for (const WatchedWell& well : stored) out.push_back(view_of(well, now, watched, elsewhere));
  return out;
}

LiveWellView LiveWatch::well(const std::string& id, Instant now) {
  std::lock_guard hold(lock_);
  const WatchedWell stored = known(id);
  std::vector<WellStatus> watched = statuses(now);
  return view_of(stored, now, watched, other_watcher());
}

LiveWellView LiveWatch::add(const Json& body) {
  if (!body.is_object()) throw InputError("The well must be sent as a JSON object.");
  WatchConfig config;
  try {
    config = parse_watch_config("{\"wells\": [" + to_json_compact(body) + "]}");
  } catch (const InputError& e) {
    throw InputError(without_well_prefix(e.what()));
  }
  const WatchedWellConfig& parsed = config.wells.at(0);
  check_id(parsed.id);

  std::lock_guard hold(lock_);
  if (LiveStore* store = store_if_made()) {
    const std::optional<WatchedWell> before = store->load_well(parsed.id);
    if (before && is_watched(*before))
      throw InputError("The well '" + parsed.id + "' is already watched; remove it first to change its sources.");
  }
  // Each source is made once here, so that settings its kind refuses are
  // refused now rather than found in the error list later; the password of
  // an MQTT source goes to a file of its own first.
  Json well = body;
  Json& sources = *member_of(well, "sources");
  const fs::path data_dir = platform::text_path(db_path_).parent_path();
  std::vector<fs::path> written;
  try {
    for (std::size_t k = 0; k < sources.array.size(); ++k) {
      Json& source = sources.array[k];
      const std::string name = "sources[" + std::to_string(k) + "]";
      const std::string kind = source.find("kind")->text;  // a copy: `source` is replaced below
      if (kind == "folder") {
        const Json* path = source.find("path");
        if (path == nullptr || !path->is_string()) throw InputError(name + ".path: the folder to watch must be given.");
        const fs::path folder = platform::text_path(path->text);
        std::error_code ec;
        if (!folder.is_absolute()) throw InputError(name + ".path: give the folder's full path.");
        if (!fs::is_directory(folder, ec)) throw InputError(name + ".path: '" + path->text + "' is not a folder.");
      }
      if (const Json* password = source.find("password"); password != nullptr) {
        if (!password->is_string()) throw InputError(name + ".password: must be a text.");
        const fs::path file = secrets_dir(db_path_) / (hex_of(parsed.id) + "-" + std::to_string(k) + ".password");
        write_secret(file, password->text);
        written.push_back(file);
        Json kept = Json::make_object();
        for (const auto& [key, value] : source.object)
          if (key != "password") kept.set(key, value);
        kept.set("password_file", Json::from_string(platform::path_text(file)));
        source = std::move(kept);
      }
      try {
        source_factory(kind)(SourceContext{parsed.id, data_dir}, source);
      } catch (const InputError& e) {
        throw InputError(name + "." + e.what());
      }
    }
    WatchedWell row{parsed.id, parsed.asset_name, false, to_json_compact(well), parsed.baseline_start,
                    parsed.baseline_end};
    std::string error;
    if (!store().save_well(row, &error)) throw InputError(error);
  } catch (...) {
    remove_files(written);
    throw;
  }
  remake();
  const Instant now = now_utc();
  std::vector<WellStatus> watched = statuses(now);
  return view_of(known(parsed.id), now, watched, other_watcher());
}

void LiveWatch::set_paused(const std::string& id, bool paused) {
  std::lock_guard hold(lock_);
  const WatchedWell well = known(id);
  if (!is_watched(well)) throw InputError("The well '" + id + "' is no longer watched.");
  std::string error;
  if (!store().set_paused(id, paused, &error)) throw InputError(error);
}

void LiveWatch::remove(const std::string& id, bool delete_readings) {
  std::lock_guard hold(lock_);
  WatchedWell well = known(id);
  const std::vector<fs::path> secrets = secret_files(db_path_, parsed_settings(well));
  std::string error;
  bool done;
  if (delete_readings) {
    done = store().delete_well(id, &error);
  } else {
    well.settings_json = "{}";
    well.paused = false;
    done = store().save_well(well, &error);
  }
  if (!done) throw InputError(error);
  remove_files(secrets);
  remake();
}

std::pair<WatchedWell, TelemetryHistory> LiveWatch::history(const std::string& id) {
  std::lock_guard hold(lock_);
  WatchedWell well = known(id);
  return {well, store().history(id)};
}

std::optional<WatchLeaseHolder> LiveWatch::watched_elsewhere() {
  std::lock_guard hold(lock_);
  return other_watcher();
}

std::optional<WatchLeaseHolder> LiveWatch::other_watcher() {
  if (!elsewhere_) return std::nullopt;
  return read_lease_holder(db_path_);
}

// Whether a well this program can watch was registered since its watcher was
// made: by a watch command that took the library while this program had
// nothing to watch, and whose wells it then lists as that command's.
bool LiveWatch::registered_since(const std::vector<WatchedWell>& stored) {
  for (const WatchedWell& well : stored) {
    if (!is_watched(well) || std::find(watching_.begin(), watching_.end(), well.id) != watching_.end()) continue;
    try {
      watched_config(well);
      return true;
    } catch (const InputError&) {
    }
  }
  return false;
}

// Only a started watch with wells to watch takes the lease: a library
// nobody watches gains no lock file, and one whose last well was removed is
// free for a watch command.
bool LiveWatch::hold_lease(const WatchConfig& config) {
  std::vector<std::string> ids;
  for (const WatchedWellConfig& well : config.wells) ids.push_back(well.id);
  watching_ = ids;
  if (!started_ || ids.empty()) {
    lease_.reset();
    elsewhere_ = false;
    return true;
  }
  if (lease_) {
    lease_->set_wells(ids);
    return true;
  }
  try {
    lease_ = WatchLease::try_take(db_path_, ids);
  } catch (const InputError&) {
    // No lock can be made beside this library (a read-only folder, a file
    // system without locks): it is watched unguarded, as it always was.
    elsewhere_ = false;
    return true;
  }
  elsewhere_ = !lease_;
  if (elsewhere_ && !lease_retry_.joinable())
    lease_retry_ = std::thread([this] {
      constexpr auto EVERY = std::chrono::seconds(5);
      constexpr auto LOOK = std::chrono::milliseconds(100);
      while (!lease_stop_.load()) {
        for (auto waited = std::chrono::milliseconds(0); waited < EVERY && !lease_stop_.load(); waited += LOOK)
          std::this_thread::sleep_for(LOOK);
        std::lock_guard hold(lock_);
        if (lease_stop_.load() || !started_ || !elsewhere_) continue;  // watching, until stop()
        try {
          remake();
        } catch (const std::exception&) {
          // The library cannot be read now (locked, say): tried again at the next turn.
        }
      }
    });
  return !elsewhere_;
}

}  // namespace rvlt

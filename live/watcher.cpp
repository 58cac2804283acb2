/*
 * Moves readings from each well's sources into the live store and reports how that goes. The
 * constructor saves a row per well and starts its sources; run_once then polls them in turn on the
 * caller's thread, while run gives each source its own thread until stop is set. Either way a
 * source hands its batches to sink, which stores them, counts refusals and calls the on_stored
 * hook. The paused flag is read from the store before each poll, so a change there takes effect
 * without a restart.
 */
#include "live/watcher.h"

#include <algorithm>
#include <ostream>
#include <thread>

#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "live/sources.h"

namespace rvlt {

// What one source carries from poll to poll. sink changes it without a lock, so two threads must
// not poll the same source at once.
struct Watcher::Running {
  std::string well;
  std::unique_ptr<LiveSource> source;
  // Refusals in a row; the pause before the next poll grows with them.
  int refusals = 0;
  std::string last_refusal;
  // Sentences the error list could not take when they came (the library
  // was locked): written once it can be written again.
  std::vector<LiveError> unrecorded;
};

namespace {

// The pause after `refusals` refused batches in a row: 0.25 s doubling to 8 s.
std::chrono::milliseconds backoff(int refusals) {
  // One refusal gives 250 ms, two 500, three 1000. From the sixth on the shift stays at 5, so the
  // pause stays at 250 * 32 = 8000 ms however long the row grows.
  if (refusals <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(250 << std::min(refusals - 1, 5));
}

}  // namespace

Watcher::Watcher(const WatchConfig& config, LiveStore& store, StoredHook on_stored, std::ostream* progress)
    : store_(store), on_stored_(std::move(on_stored)), progress_(progress), wells_(config.wells) {
  const std::filesystem::path data_dir = std::filesystem::path(store.path).parent_path();
  for (const WatchedWellConfig& well : wells_) {
    WatchedWell row{well.id, well.asset_name, false, to_json_compact(well.settings), well.baseline_start,
                    well.baseline_end};
    // The paused flag is the user's: a restart keeps it.
    // So is a period the assessment pinned for a well the configuration gives
    // none: the scores already handed out were measured against it.
    if (const auto known = store_.load_well(well.id)) {
      row.paused = known->paused;
      if (!row.baseline_start && !row.baseline_end) {
        row.baseline_start = known->baseline_start;
        row.baseline_end = known->baseline_end;
      }
    }
    std::string error;
    // A row that cannot be saved is only reported; the well's sources are started all the same.
    if (!store_.save_well(row, &error)) say(well.id + ": " + error);
    for (const Json& settings : well.sources) {
      const std::string kind = settings.find("kind")->text;
      try {
        auto running = std::make_unique<Running>();
        running->well = well.id;
        running->source = source_factory(kind)(SourceContext{well.id, data_dir}, settings);
        say(well.id + ": watching " + kind);
        sources_.push_back(std::move(running));
      } catch (const InputError& e) {
        // A source that fails to start does not stop the others. It has no Running object to ask
        // later, so a ready-made view goes into failed_ for status to show.
        const std::string sentence = "The " + kind + " source did not start: " + e.what();
        store_.add_error(well.id, now_utc(), sentence);
        start_failures_.push_back(well.id + ": " + kind + ": " + e.what());
        SourceView view{kind, {}};
        view.status.state = "error";
        view.status.last_error = sentence;
        failed_.emplace_back(well.id, view);
        say(well.id + ": " + sentence);
      }
    }
  }
}

// Defined here, where Running is a complete type, as destroying the unique_ptrs to it requires.
Watcher::~Watcher() = default;

void Watcher::say(const std::string& line) {
  if (progress_ == nullptr) return;
  std::lock_guard lock(progress_mutex_);
  *progress_ << line << "\n";
  progress_->flush();
}

// The time is taken once and kept with the sentence, so an entry that sink writes later still
// carries the moment it came.
void Watcher::record(Running& running, const std::string& sentence) {
  const Instant now = now_utc();
  if (!store_.add_error(running.well, now, sentence)) running.unrecorded.push_back({now, sentence});
  say(running.well + ": " + sentence);
}

// Takes one batch; false tells the source that its readings were not stored. Sentences are
// recorded first, so a batch with errors and no readings still counts as taken.
bool Watcher::sink(Running& running, const LiveBatch& batch) {
  if (!running.unrecorded.empty()) {
    std::vector<LiveError> kept;
    for (const LiveError& e : running.unrecorded)
      if (!store_.add_error(running.well, e.time, e.text)) kept.push_back(e);
    running.unrecorded = std::move(kept);
  }
  for (const std::string& e : batch.errors) record(running, e);
  if (batch.readings.empty()) return true;
  std::string error;
  // The count rises at each refusal, recorded or not, since backoff and run_once read it. Three
  // refusals saying locked, locked, full give two records: the first and the third.
  if (!store_.store(batch.readings, &error)) {
    // Said once per run of refusals, not at every poll.
    if (running.refusals++ == 0 || error != running.last_refusal) record(running, error);
    running.last_refusal = error;
    return false;
  }
  if (running.refusals > 0) say(running.well + ": storing again");
  running.refusals = 0;
  running.last_refusal.clear();
  std::vector<Instant> instants;
  instants.reserve(batch.readings.size());
  for (const LiveReading& r : batch.readings) instants.push_back(r.time);
  // Readings at 10:01, 10:00 and 10:01 become the instants 10:00 and 10:01, so the hook gets each
  // once, in ascending order, and back() is the latest. The early return for an empty batch
  // guarantees that there is one.
  std::sort(instants.begin(), instants.end());
  instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
  const std::size_t n = batch.readings.size();
  say(running.well + ": stored " + std::to_string(n) + (n == 1 ? " reading up to " : " readings up to ") +
      iso_text(instants.back()));
  if (on_stored_) on_stored_(running.well, instants);
  return true;
}

bool Watcher::paused(const std::string& well) {
  try {
    const std::optional<WatchedWell> row = store_.load_well(well);
    return row && row->paused;
  } catch (const std::exception&) {
    return false;  // a library that cannot be read now refuses the batch itself
  }
}

// The wait is handed to each poll in turn, so the waits of several sources can add up.
std::size_t Watcher::poll_all(std::chrono::milliseconds wait) {
  std::size_t stored = 0;
  for (auto& running : sources_) {
    Running& r = *running;
    if (paused(r.well)) continue;
    stored += r.source->poll([this, &r](const LiveBatch& b) { return sink(r, b); }, wait);
  }
  return stored;
}

// Ends when a round stores nothing and no source is busy, when the limit is reached or when stop
// is set. These are tested after the round, so even a limit of 0 polls once. stop may be null.
std::size_t Watcher::run_once(std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t stored = 0;
  for (;;) {
    const std::size_t now = poll_all(std::chrono::milliseconds(0));
    stored += now;
    bool busy = false;
    for (const auto& running : sources_) {
      if (paused(running->well)) continue;
      const std::string state = running->source->status().state;
      // This is the source's own state, not the well's paused flag. It counts as busy only below
      // three refusals in a row, so a store that keeps refusing does not hold the loop until the
      // limit.
      busy = busy || state == "reading" || (state == "paused" && running->refusals < 3);
    }
    if ((!busy && now == 0) || std::chrono::steady_clock::now() >= deadline || (stop && stop->load())) return stored;
    if (now == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Blocks until stop is set and the threads have ended. They hold a reference to stop and pointers
// to the Running objects, which stay valid because the threads are joined before the return.
void Watcher::run(const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (auto& running : sources_) {
    threads.emplace_back([this, &stop, r = running.get()] {
      // Also the longest single sleep, so that a stop is noticed soon: a first refusal's 250 ms is
      // slept as 200 and then 50.
      constexpr std::chrono::milliseconds WAIT(200);
      while (!stop.load()) {
        if (paused(r->well)) {
          std::this_thread::sleep_for(WAIT);
          continue;
        }
        r->source->poll([this, r](const LiveBatch& b) { return sink(*r, b); }, WAIT);
        // A refusing store: wait, in steps that notice the stop.
        for (auto left = backoff(r->refusals); left.count() > 0 && !stop.load(); left -= WAIT)
          std::this_thread::sleep_for(std::min(left, WAIT));
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

namespace {

Json optional_time(const std::optional<Instant>& t) { return t ? Json::from_string(iso_text(*t)) : Json::null(); }

}  // namespace

// The keys are the same for each well: a time, lag, risk or error that is not known is written as
// null, not left out.
Json well_status_json(const WellStatus& status) {
  Json out = Json::make_object();
  out.set("id", Json::from_string(status.id));
  out.set("asset", Json::from_string(status.asset_name));
  out.set("paused", Json::from_bool(status.paused));
  Json sources = Json::make_array();
  for (const SourceView& s : status.sources) {
    Json source = Json::make_object();
    source.set("kind", Json::from_string(s.kind));
    source.set("state", Json::from_string(s.status.state));
    source.set("last_reading", optional_time(s.status.last_reading));
    source.set("last_error", s.status.last_error.empty() ? Json::null() : Json::from_string(s.status.last_error));
    sources.push(std::move(source));
  }
  out.set("sources", std::move(sources));
  out.set("last_reading", optional_time(status.last_reading));
  out.set("lag_seconds", status.lag ? Json::from_int(status.lag->count()) : Json::null());
  out.set("rows_today", Json::from_int(status.rows_today));
  out.set("rows", Json::from_int(status.rows));
  Json errors = Json::make_array();
  for (const LiveError& e : status.errors) {
    Json error = Json::make_object();
    error.set("time", Json::from_string(iso_text(e.time)));
    error.set("text", Json::from_string(e.text));
    errors.push(std::move(error));
  }
  out.set("errors", std::move(errors));
  out.set("risk", status.risk ? Json::from_real(*status.risk) : Json::null());
  out.set("risk_status", status.risk_status.empty() ? Json::null() : Json::from_string(status.risk_status));
  out.set("open_alarms", Json::from_int(static_cast<std::int64_t>(status.open_alarms)));
  return out;
}

// Wells come in the configuration's order. The risk and alarm fields are not set here and keep
// their initial values.
std::vector<WellStatus> Watcher::status(Instant now) const {
  std::vector<WellStatus> out;
  for (const WatchedWellConfig& well : wells_) {
    WellStatus s;
    s.id = well.id;
    s.asset_name = well.asset_name.empty() ? well.id : well.asset_name;
    if (const auto row = store_.load_well(well.id)) s.paused = row->paused;
    // Sources are matched to the well by id, which relies on ids being unique. Those that failed
    // to start come last, whatever their place in the configuration.
    for (const auto& running : sources_)
      if (running->well == well.id) s.sources.push_back({running->source->kind(), running->source->status()});
    for (const auto& [id, view] : failed_)
      if (id == well.id) s.sources.push_back(view);
    const LiveFigures f = store_.figures(well.id, now);
    s.last_reading = f.last_reading;
    // floor rounds down below zero too: 90.7 s gives 90, and a reading half a second ahead of now
    // gives -1.
    if (f.last_reading) s.lag = std::chrono::floor<std::chrono::seconds>(now - *f.last_reading);
    s.rows_today = f.rows_today;
    s.rows = f.rows;
    s.errors = store_.errors(well.id, WATCH_STATUS_ERRORS);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace rvlt

#include "app/serve.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/runtime/memory_policy.h"
#include "storage/sqlite_memory.h"
#include "web_app/app_state.h"
#include "web_app/http_server.h"
#include "web_app/live_watch.h"
#include "core/runtime/platform.h"
#include "web_app/upload_store.h"

namespace rvlt {

namespace {

constexpr const char* PROGRAM = "ravolith-welvantis";

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested.store(true); }

void open_browser(const std::string& url) { platform::open_browser(url); }

void install_signal_handlers() { platform::install_stop_handlers(request_stop); }

}  // namespace

int serve(const CommandLine& line) {
  install_signal_handlers();
  apply_memory_policy();
  apply_sqlite_memory_policy();
  // Uploads a run that did not end cleanly left behind.
  remove_stale_uploads();
  // Request threads are detached and may still use the state while the
  // process ends, so the state is never destroyed.
  AppState* state = nullptr;
  try {
    state = new AppState();
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": the asset library cannot be opened: " << error.what() << "\n";
    return 1;
  }
  if (line.port < 0 || line.port > 65535) {
    std::cerr << PROGRAM << ": the port must lie between 0 and 65535, not " << line.port << ".\n";
    return 1;
  }
  std::optional<HttpServer> server;
  try {
    server.emplace(*state, static_cast<std::uint16_t>(line.port));
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": cannot listen on 127.0.0.1:" << line.port << ": " << error.what() << "\n";
    return 1;
  }

  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/?session=" + state->token();
  std::cout << url << "\n";
  std::cout.flush();

  if (!line.no_browser) {
    try {
      std::thread([url] { open_browser(url); }).detach();
    } catch (const std::system_error&) {
      // Without a browser the printed address is still the way in.
    }
  }

  // The wells watched in the library are polled while the page is served.
  try {
    state->live().start();
  } catch (const std::exception&) {
    // A library locked at this moment: the watching starts with the Live
    // page's first listing that finds it free.
  }

  int status = 0;
  try {
    server->serve(stop_requested);
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": the server stopped: " << error.what() << "\n";
    status = 1;
  }
  server->close();
  state->live().stop();
  remove_stale_uploads();  // this run's own uploads; the state itself is never destroyed
  return status;
}

}  // namespace rvlt

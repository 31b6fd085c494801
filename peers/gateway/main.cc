// The stand-in gateway: takes the environment the desktop program gives its gateway, writes start-up lines
// to its log like a gateway that migrates a database, then serves health and the chat page until the
// `stop` file appears in the data folder. Its chat page's own routes serve the user it runs as (see server.h);
// every scripting route answers the control key when QEL_STANDIN_KEY_FILE names a file with it that only this
// user can read (tests make one).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/gateway/server.h"

namespace {

bool apply_flag(standin::Config& config, const std::string& flag) {
  auto value = [&](const char* name) -> const char* {
    std::size_t n = std::strlen(name);
    return flag.compare(0, n, name) == 0 ? flag.c_str() + n : nullptr;
  };
  standin::Options& o = config.options;
  if (flag == "--silent") o.silent = true;
  else if (flag == "--crash") o.crash = true;
  else if (flag == "--never-healthy") o.never_healthy = true;
  else if (flag == "--ignore-stop") o.ignore_stop = true;
  else if (flag == "--child") o.child = true;
  else if (auto v = value("--migrations=")) o.migrations = std::atoi(v);
  else if (auto v = value("--migration-ms=")) o.migration_ms = std::atoi(v);
  else if (auto v = value("--hold=")) o.hold = v;
  else if (auto v = value("--token=")) o.token = v;
  else if (auto v = value("--request-ms=")) config.limits.request_time = std::chrono::milliseconds(std::atoi(v));
  else if (auto v = value("--connections=")) config.limits.connections = std::max(1, std::atoi(v));
  else return false;
  return true;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The start-up's pauses look for a stop request every 20 ms: a gateway asked to stop while it starts stops
// then, not once it serves. Each answers false when a stop came first.
constexpr auto kStopLook = std::chrono::milliseconds(20);

// Pauses for `ms`.
bool pause_or_stop(const standin::Config& config, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (standin::take_stop_request(config)) return false;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopLook));
  }
}

// Pauses until `path` exists.
bool hold_or_stop(const standin::Config& config, const std::string& path) {
  for (;;) {
    if (standin::take_stop_request(config)) return false;
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(kStopLook);
  }
}

}  // namespace

int main(int argc, char** argv) {
  standin::Config config;
  std::vector<std::string> flags(argv + 1, argv + argc);
  std::istringstream extra(env("QEL_STANDIN_FLAGS"));
  for (std::string word; extra >> word;) flags.push_back(word);
  bool have_command = false;
  for (const auto& f : flags) {
    if (f == "orvane") have_command = true;
    else if (!apply_flag(config, f)) {
      std::cerr << "qel: unknown flag " << f << "\n";
      return 2;
    }
  }
  if (!have_command) {
    std::cerr << "usage: qel orvane [--migrations=N] [--migration-ms=N] [--hold=PATH] [--silent] [--crash] "
                 "[--never-healthy] [--ignore-stop] [--child] [--token=T] [--request-ms=N] [--connections=N]\n";
    return 2;
  }
  std::string addr = env("QEL_HTTP_ADDR");
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "qel: QEL_HTTP_ADDR must be host:port\n";
    return 2;
  }
  config.host = addr.substr(0, colon);
  config.port = static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1));
  config.state_dir = env("QEL_ORVANE_STATE");
  config.chat_dir = env("QEL_CHAT_DIR");
  if (config.options.token.empty()) config.options.token = env("QEL_STANDIN_TOKEN");
  if (std::string key_file = env("QEL_STANDIN_KEY_FILE"); !key_file.empty()) {
    std::string error;
    config.control_key = standin::read_control_key(key_file, error);
    if (config.control_key.empty()) {
      std::cerr << "qel: " << error << "\n";
      return 2;
    }
  }
  bool json = env("QEL_LOG_FORMAT") == "json";
  const auto& o = config.options;

  auto say = [&](const std::string& m) {
    if (!o.silent) standin::log_line(m, json);
  };
  say("starting the database server");
  if (o.crash) {
    say("database server exited unexpectedly");
    return 3;
  }
  if (o.migrations > 0) say("goose: applying migrations");
  auto stopped = [&] {
    say("stop requested; shutting down");
    return 0;
  };
  for (int i = 1; i <= o.migrations; ++i) {
    if (!pause_or_stop(config, o.migration_ms)) return stopped();
    char name[64];
    std::snprintf(name, sizeof name, "OK   %05d_schema_step.sql (%d ms)", i, o.migration_ms);
    say(name);
    // Held here, a test sees the start-up part-way for as long as it needs.
    if (i == 1 && !o.hold.empty() && !hold_or_stop(config, o.hold)) return stopped();
  }
  if (o.child && fork() == 0) {
    // A helper process in the gateway's group, so that ending the gateway's tree can be observed.
    execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
    _exit(127);
  }
  return standin::serve(config, json);
}

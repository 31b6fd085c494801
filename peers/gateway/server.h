// The stand-in gateway's HTTP server: `GET /healthz`, the chat page under `/chat/`, and the stop-file watch.
// Used by the stand-in's main only. Runs on one io_context thread; not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace standin {

// What tests can make the stand-in do (command-line flags, or the same words in QEL_STANDIN_FLAGS).
struct Options {
  int migrations = 12;          // --migrations=N: "OK   " lines written while starting
  int migration_ms = 120;       // --migration-ms=N: pause before each of them
  bool silent = false;          // --silent: write nothing to the log
  bool crash = false;           // --crash: end with code 3 before listening
  bool never_healthy = false;   // --never-healthy: /healthz answers 503
  bool ignore_stop = false;     // --ignore-stop: never act on the stop file
  bool child = false;           // --child: start a child process that lives as long as the gateway's group
};

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path state_dir;  // QEL_ORVANE_STATE
  std::filesystem::path chat_dir;   // QEL_CHAT_DIR
  Options options;
};

// Writes one log line to standard output (the gateway log), as JSON or as text.
void log_line(const std::string& msg, bool json);

// Serves until the stop file appears (removing it) or forever with --ignore-stop. Returns the exit code.
int serve(const Config& config, bool json_log);

}  // namespace standin

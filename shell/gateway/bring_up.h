// Joining or starting the one local gateway for this user: start lock, port choice 8080-8119, launch with
// the gateway's environment, record, health wait, with progress and failure texts for the waiting page.
// Called on the gateway thread (blocking); the shell's glue publishes the origin and opens the chat window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace gateway {

// Where the bring-up shows itself: the waiting window, in the program; a recorder, in tests.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual void show_progress(std::uint8_t percent, const std::string& text) = 0;
  virtual void show_failure(const std::string& text) = 0;
};

struct PortRange {
  std::uint16_t first = 8080;
  std::uint16_t last = 8119;
};

// The gateway program in the resource folder.
std::filesystem::path gateway_program(const std::filesystem::path& resource_dir);

// Brings the gateway into reach and answers its port, after showing 100 "Ready"; or shows the failure and
// answers none. Waits as runtime::timings().gateway says, for the gateway it launched only while that process
// lives: one that ends before it answers fails the start at once with "the gateway did not start. Its log is in
// the application data folder." followed by " Its last line: " and the last line this start logged (when there is
// one, see last_log_line); a failed start leaves no gateway.json naming it. Once `stop` is requested (the program
// exits) it gives up at its next step and answers none, showing nothing: it launches no gateway from then on, and
// one it has launched stays recorded in gateway.json for the exit to stop. Never throws.
std::optional<std::uint16_t> start_or_join(const std::filesystem::path& resource_dir, Screen& screen,
                                           PortRange ports = {}, std::stop_token stop = {});

// The first port of the range that nothing answers on within the probe's connect limit and that can be
// listened on.
std::optional<std::uint16_t> choose_port(PortRange ports);

}  // namespace gateway

// The waiting screen and the hand-over to the chat window: progress and failure texts on the waiting page,
// the first-frame reports (`painted`) and their watchdog, and the hand-over that shows the chat window, lets the
// waiting page finish its bar and closes the waiting window. One `Screens` is built by setup and owned by the
// application (managed state); the gateway thread (progress, failure), the page commands `painted` and
// `waiting_finished` (main thread) and the page-load hook (watchdog) reach it there. Tests build their own.
// The waits (the minimum display time, the watchdog, finishing the bar) are timers on the async runtime: the
// tasks hold the Screens and window handles only, never the application, and every window action they take is
// posted to the main thread by the window layer.
// Thread safety: every member may be called from any thread; the state has its own locks.
//
//   auto screens = std::make_shared<screens::Screens>(minimum);
//   app.manage(screens);
//   screens->show_progress(waiting, 40, "Preparing the database");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace screens {

// `text` escaped for a script template literal: \ → \\, ` → \`, ${ → \${.
std::string escape_template(std::string_view text);

// The window labelled "main", while it exists.
std::optional<platform::Window> main_window(const platform::App& app);

class Screens : public std::enable_shared_from_this<Screens> {
 public:
  // `minimum_display`: how long the waiting window stays up at least once it was shown.
  explicit Screens(std::chrono::milliseconds minimum_display) : minimum_(minimum_display) {}
  Screens(const Screens&) = delete;
  Screens& operator=(const Screens&) = delete;

  std::chrono::milliseconds minimum_display() const { return minimum_; }

  // Logs "gateway: {percent}% {text}" once per change of text and hands the percentage to the waiting page.
  void show_progress(const platform::Window& waiting, std::uint8_t percent, const std::string& text);

  // Puts `text` in place of the waiting page's progress, literally (escaped for a template literal), and logs
  // "gateway: {text}". A failure is final.
  void show_failure(const platform::Window& window, const std::string& text);

  // Hands the last progress and the failure, when there are any, to the waiting page again. Called when its
  // document has finished loading: what was sent while it was still loading (an early failure, the 100 of a
  // joined gateway) never reached it, and a reload forgets it.
  void show_again(const platform::Window& waiting);

  // The chat window's page did not load (WebKit then shows its own error page and reports that as painted):
  // unless the chat window was already handed over, it never will be; `text` is shown on the waiting page,
  // which comes to the front, and the chat window is closed. Other windows: nothing.
  void load_failed(const platform::App& app, const platform::Window& window, const std::string& text);

  // The body of the page command `painted`: starts the hand-over for the calling page's window.
  void painted(const platform::App& app, const platform::Window& window);

  // The body of the page command `waiting_finished`.
  void set_waiting_finished() { waiting_finished_ = true; }

  // Started by the page-load hook for every page that finished loading: after the watchdog delay, moves a page
  // that never reported its first frame in anyway, logging "screens: {label} never reported a frame; moving it
  // in anyway". Returns at once (a timer on the runtime).
  void watch_first_frame(const platform::App& app, const platform::Window& window);

  // Runs the hand-over for `window` at most once per label, as a task on the runtime; returns at once.
  void start_hand_over(const platform::App& app, const platform::Window& window, bool is_chat);

  // True when `label` was already claimed; false when this call claimed it.
  bool claim(const std::string& label);

 private:
  using Clock = std::chrono::steady_clock;
  void unclaim(const std::string& label);

  const std::chrono::milliseconds minimum_;
  std::mutex last_text_mu_;
  std::optional<std::string> last_text_;
  // What the waiting page was last told, for a page that (re)loads after it was sent.
  std::mutex shown_mu_;
  std::optional<std::uint8_t> last_percent_;
  std::optional<std::string> failure_;
  std::mutex claimed_mu_;
  std::vector<std::string> claimed_;
  std::mutex record_mu_;
  std::optional<Clock::time_point> waiting_shown_;
  std::atomic<bool> moved_in_{false};
  std::atomic<bool> waiting_finished_{false};

  friend struct HandOver;
};

}  // namespace screens

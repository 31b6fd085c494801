#include "shared/screens/screens.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/kit/log.h"
#include "shared/runtime/timings.h"

namespace screens {
namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex minimum_mu;
  std::optional<std::chrono::milliseconds> minimum;
  std::mutex last_text_mu;
  std::optional<std::string> last_text;
  // What the waiting page was last told, for a page that (re)loads after it was sent.
  std::mutex shown_mu;
  std::optional<std::uint8_t> last_percent;
  std::optional<std::string> failure;
  std::mutex claimed_mu;
  std::vector<std::string> claimed;
  std::mutex record_mu;
  std::optional<Clock::time_point> waiting_shown;
  std::atomic<bool> moved_in{false};
  std::atomic<bool> waiting_finished{false};
};

State& state() {
  static State s;
  return s;
}

std::string progress_script(std::uint8_t percent) {
  return "if (window.__qelProgress) window.__qelProgress(" + std::to_string(percent) + ")";
}

std::string failure_script(const std::string& text) {
  return "(function () { var s = document.getElementById('status'); if (s) { s.textContent = `" +
         escape_template(text) + "`; s.className = 'failed'; } })();";
}

void unclaim(const std::string& label) {
  auto& s = state();
  std::lock_guard lock(s.claimed_mu);
  std::erase(s.claimed, label);
}

// The hand-over itself; runs on its own thread.
void hand_over(platform::App app, std::chrono::milliseconds minimum, platform::Window window, bool is_chat) {
  auto& s = state();
  if (!is_chat) {
    std::lock_guard lock(s.record_mu);
    if (s.moved_in) return;  // the chat window has already taken over
    (void)window.show();
    (void)window.focus();
    s.waiting_shown = Clock::now();
    return;
  }
  std::optional<Clock::time_point> shown;
  {
    std::lock_guard lock(s.record_mu);
    shown = s.waiting_shown;
  }
  if (shown) {
    auto ready = *shown + minimum;
    if (Clock::now() < ready) std::this_thread::sleep_until(ready);
  }
  const auto& t = rt::timings().shell;
  if (auto waiting = main_window(app)) {
    s.waiting_finished = false;
    (void)waiting->eval(
        "if (window.__qelDone) window.__qelDone(); "
        "else if (window.__qelBridge) window.__qelBridge.invoke('waiting_finished', {});");
    for (auto end = Clock::now() + t.finish_wait; !s.waiting_finished && Clock::now() < end;)
      std::this_thread::sleep_for(t.finish_check);
  }
  s.moved_in = true;
  (void)window.show();
  (void)window.focus();
  if (auto waiting = main_window(app)) (void)waiting->close();
}

}  // namespace

void set_minimum_display(std::chrono::milliseconds duration) {
  std::lock_guard lock(state().minimum_mu);
  state().minimum = duration;
}

std::chrono::milliseconds minimum_display() {
  std::lock_guard lock(state().minimum_mu);
  if (state().minimum) return *state().minimum;
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::timings().shell.min_display_initial);
}

void show_progress(const platform::Window& waiting, std::uint8_t percent, const std::string& text) {
  auto& s = state();
  {
    std::lock_guard lock(s.last_text_mu);
    if (!s.last_text || *s.last_text != text) {
      kit::log("gateway", std::to_string(percent) + "% " + text);
      s.last_text = text;
    }
  }
  {
    std::lock_guard lock(s.shown_mu);
    s.last_percent = percent;
  }
  (void)waiting.eval(progress_script(percent));
}

std::string escape_template(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') out += "\\\\";
    else if (c == '`') out += "\\`";
    else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') out += "\\$";
    else out += c;
  }
  return out;
}

void show_failure(const platform::Window& window, const std::string& text) {
  auto& s = state();
  {
    std::lock_guard lock(s.shown_mu);
    s.failure = text;
  }
  kit::log("gateway", text);
  (void)window.eval(failure_script(text));
}

void show_again(const platform::Window& waiting) {
  auto& s = state();
  std::optional<std::uint8_t> percent;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.shown_mu);
    percent = s.last_percent;
    failure = s.failure;
  }
  if (percent) (void)waiting.eval(progress_script(*percent));
  if (failure) (void)waiting.eval(failure_script(*failure));
}

void load_failed(const platform::App& app, const platform::Window& window, const std::string& text) {
  if (window.label() != "chat") return;
  // Claimed here, neither the page's report from the error page nor the watchdog hands it over.
  if (claim(window.label())) return;  // already handed over: the page's own navigation failed
  // Later on the main loop, so that the window is not closed inside its web view's own report.
  (void)app.dispatch([app, window, text] {
    auto waiting = main_window(app);
    if (!waiting) return;  // the person closed it: the chat window is all there is
    show_failure(*waiting, text);
    (void)waiting->show();
    (void)waiting->focus();
    (void)window.close();
  });
}

bool claim(const std::string& label) {
  auto& s = state();
  std::lock_guard lock(s.claimed_mu);
  if (std::find(s.claimed.begin(), s.claimed.end(), label) != s.claimed.end()) return true;
  s.claimed.push_back(label);
  return false;
}

void start_hand_over(const platform::App& app, const platform::Window& window, bool is_chat) {
  if (claim(window.label())) return;
  std::thread(hand_over, app, minimum_display(), window, is_chat).detach();
}

void painted(const platform::App& app, const platform::Window& window) {
  start_hand_over(app, window, window.label() == "chat");
}

void set_waiting_finished() { state().waiting_finished = true; }

void watch_first_frame(const platform::App& app, const platform::Window& window) {
  auto delay = rt::timings().shell.frame_watchdog;
  std::thread([app, window, delay] {
    std::this_thread::sleep_for(delay);
    if (claim(window.label())) return;  // it reported, or its hand-over ran
    unclaim(window.label());
    kit::log("screens", window.label() + " never reported a frame; moving it in anyway");
    start_hand_over(app, window, window.label() == "chat");
  }).detach();
}

std::optional<platform::Window> main_window(const platform::App& app) { return app.window("main"); }

void reset_for_tests() {
  auto& s = state();
  {
    std::lock_guard lock(s.claimed_mu);
    s.claimed.clear();
  }
  {
    std::lock_guard lock(s.record_mu);
    s.waiting_shown.reset();
  }
  {
    std::lock_guard lock(s.last_text_mu);
    s.last_text.reset();
  }
  {
    std::lock_guard lock(s.shown_mu);
    s.last_percent.reset();
    s.failure.reset();
  }
  s.moved_in = false;
  s.waiting_finished = false;
  std::lock_guard lock(s.minimum_mu);
  s.minimum.reset();
}

}  // namespace screens

#include "shared/screens/screens.h"

#include <algorithm>
#include <utility>

#include "base/kit/log.h"
#include "base/runtime/task.h"
#include "base/runtime/threads.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace screens {
namespace {

using Clock = std::chrono::steady_clock;

std::string progress_script(std::uint8_t percent) {
  return "if (window.__qelProgress) window.__qelProgress(" + std::to_string(percent) + ")";
}

std::string failure_script(const std::string& text) {
  return "(function () { var s = document.getElementById('status'); if (s) { s.textContent = `" +
         escape_template(text) + "`; s.className = 'failed'; } })();";
}

}  // namespace

// The hand-over and the watchdog as tasks on the runtime. They keep the Screens and window handles (which do not
// keep the application), so the application is always let go on the main thread. (Named coroutines rather than
// lambdas: g++ 12 mishandles lambda captures in coroutines.)
struct HandOver {
  // The chat window takes over: after the waiting window's minimum time, the waiting page finishes its bar
  // (until it answers or the finishing wait ends), then the chat window is shown and the waiting window closed.
  static runtime::Awaitable<void> chat(std::shared_ptr<Screens> s, platform::Window window,
                                  std::optional<platform::Window> waiting) {
    std::optional<Clock::time_point> shown;
    {
      std::lock_guard lock(s->record_mu_);
      shown = s->waiting_shown_;
    }
    if (shown) {
      auto ready = *shown + s->minimum_;
      if (Clock::now() < ready) co_await runtime::sleep_until(ready);
    }
    const auto t = runtime::timings().shell;
    if (waiting) {
      s->waiting_finished_ = false;
      (void)waiting->eval(
          "if (window.__qelDone) window.__qelDone(); "
          "else if (window.__qelBridge) window.__qelBridge.invoke('waiting_finished', {});");
      for (auto end = Clock::now() + t.finish_wait; !s->waiting_finished_ && Clock::now() < end;)
        co_await runtime::sleep(t.finish_check);
    }
    s->moved_in_ = true;
    (void)window.show();
    (void)window.focus();
    if (waiting) (void)waiting->close();
  }

  // The waiting window shows itself, unless the chat window has already taken over.
  static runtime::Awaitable<void> waiting(std::shared_ptr<Screens> s, platform::Window window) {
    std::lock_guard lock(s->record_mu_);
    if (s->moved_in_) co_return;  // the chat window has already taken over
    (void)window.show();
    (void)window.focus();
    s->waiting_shown_ = Clock::now();
  }

  static runtime::Awaitable<void> run(std::shared_ptr<Screens> s, platform::Window window,
                                 std::optional<platform::Window> waiting_window, bool is_chat) {
    if (is_chat) co_await chat(std::move(s), std::move(window), std::move(waiting_window));
    else co_await waiting(std::move(s), std::move(window));
  }

  static runtime::Awaitable<void> watchdog(std::shared_ptr<Screens> s, Clock::duration delay, platform::Window window,
                                      std::optional<platform::Window> waiting_window) {
    co_await runtime::sleep(delay);
    if (s->claim(window.label())) co_return;  // it reported, or its hand-over ran
    s->unclaim(window.label());
    kit::log("screens", window.label() + " never reported a frame; moving it in anyway");
    if (s->claim(window.label())) co_return;
    bool is_chat = window.label() == "chat";
    co_await run(std::move(s), std::move(window), std::move(waiting_window), is_chat);
  }
};

void Screens::show_progress(const platform::Window& waiting, std::uint8_t percent, const std::string& text) {
  {
    std::lock_guard lock(last_text_mu_);
    if (!last_text_ || *last_text_ != text) {
      kit::log("gateway", std::to_string(percent) + "% " + text);
      last_text_ = text;
    }
  }
  {
    std::lock_guard lock(shown_mu_);
    last_percent_ = percent;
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

void Screens::show_failure(const platform::Window& window, const std::string& text) {
  {
    std::lock_guard lock(shown_mu_);
    failure_ = text;
  }
  kit::log("gateway", text);
  (void)window.eval(failure_script(text));
}

void Screens::show_again(const platform::Window& waiting) {
  std::optional<std::uint8_t> percent;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(shown_mu_);
    percent = last_percent_;
    failure = failure_;
  }
  if (percent) (void)waiting.eval(progress_script(*percent));
  if (failure) (void)waiting.eval(failure_script(*failure));
}

void Screens::load_failed(const platform::App& app, const platform::Window& window, const std::string& text) {
  if (window.label() != "chat") return;
  // Claimed here, neither the page's report from the error page nor the watchdog hands it over.
  if (claim(window.label())) return;  // already handed over: the page's own navigation failed
  // Later on the main loop, so that the window is not closed inside its web view's own report.
  (void)app.dispatch([self = shared_from_this(), app, window, text] {
    auto waiting = main_window(app);
    if (!waiting) return;  // the person closed it: the chat window is all there is
    self->show_failure(*waiting, text);
    (void)waiting->show();
    (void)waiting->focus();
    (void)window.close();
  });
}

bool Screens::claim(const std::string& label) {
  std::lock_guard lock(claimed_mu_);
  if (std::find(claimed_.begin(), claimed_.end(), label) != claimed_.end()) return true;
  claimed_.push_back(label);
  return false;
}

void Screens::unclaim(const std::string& label) {
  std::lock_guard lock(claimed_mu_);
  std::erase(claimed_, label);
}

void Screens::start_hand_over(const platform::App& app, const platform::Window& window, bool is_chat) {
  if (claim(window.label())) return;
  std::optional<platform::Window> waiting = is_chat ? main_window(app) : std::nullopt;
  runtime::spawn_detached(runtime::runtime().executor(), HandOver::run(shared_from_this(), window, std::move(waiting), is_chat));
}

void Screens::painted(const platform::App& app, const platform::Window& window) {
  start_hand_over(app, window, window.label() == "chat");
}

void Screens::watch_first_frame(const platform::App& app, const platform::Window& window) {
  std::optional<platform::Window> waiting = window.label() == "chat" ? main_window(app) : std::nullopt;
  // The delay is read here, when the page finished loading, not when the task first runs.
  Clock::duration delay = runtime::timings().shell.frame_watchdog;
  runtime::spawn_detached(runtime::runtime().executor(),
                     HandOver::watchdog(shared_from_this(), delay, window, std::move(waiting)));
}

std::optional<platform::Window> main_window(const platform::App& app) { return app.window("main"); }

}  // namespace screens

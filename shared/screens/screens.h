// The waiting screen and the hand-over to the chat window: progress and failure texts on the waiting page,
// the first-frame reports (`painted`) and their watchdog, and the hand-over that shows the chat window, lets the
// waiting page finish its bar and closes the waiting window. Called by the gateway thread (progress, failure),
// the page commands `painted` and `waiting_finished` (main thread) and the page-load hook (watchdog).
// Thread safety: every function may be called from any thread; the process-wide state has its own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace screens {

// The waits (watchdog, finishing the bar) are those of rt::timings().shell.

// The waiting window's minimum display time: rt::timings().shell.min_display_initial until start-up sets it.
void set_minimum_display(std::chrono::milliseconds duration);
std::chrono::milliseconds minimum_display();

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

// `text` escaped for a script template literal: \ → \\, ` → \`, ${ → \${.
std::string escape_template(std::string_view text);

// The body of the page command `painted`: starts the hand-over for the calling page's window.
void painted(const platform::App& app, const platform::Window& window);

// The body of the page command `waiting_finished`.
void set_waiting_finished();

// Started by the page-load hook for every page that finished loading: after the watchdog delay, moves a page
// that never reported its first frame in anyway, logging "screens: {label} never reported a frame; moving it
// in anyway". Returns at once (runs on a thread of its own).
void watch_first_frame(const platform::App& app, const platform::Window& window);

// Runs the hand-over for `window` at most once per label, on a thread of its own; returns at once.
void start_hand_over(const platform::App& app, const platform::Window& window, bool is_chat);

// True when `label` was already claimed; false when this call claimed it.
bool claim(const std::string& label);

// The window labelled "main", while it exists.
std::optional<platform::Window> main_window(const platform::App& app);

// Forgets every claim, the hand-over record, the flags and what the waiting page was told; for tests only.
void reset_for_tests();

}  // namespace screens

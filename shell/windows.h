// Every window of the application is made here: title, sizes, the resolved colours, the page's appearance
// global and the first-paint report, new-window requests handed to the system opener, and the place and size of
// the window it replaces. Callers: setup (the waiting window "main") and the gateway thread (the chat window).
// Thread safety: any thread; questions to the previous window wait for the main thread, so only callers off the
// main thread pass one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace windows {

inline constexpr std::string_view kTitle = "Qel Orvane";
inline constexpr platform::Size kInnerSize{1180, 820};
inline constexpr platform::Size kMinInnerSize{720, 560};

// The first-paint watcher: polls every 16 ms for the "first-contentful-paint" entry, then waits two animation
// frames and invokes `painted` once. Leaves no global name behind.
extern const std::string_view kPaintWatcher;

// "window.__QEL_APPEARANCE__ = {appearance as a JSON string};" followed by the watcher.
std::string init_script(std::string_view appearance);

// Hands `url` to the system opener (http, https and mailto only); the request itself is always refused.
void on_new_window(const std::string& url);

// Builds the window `label` on `url` (an embedded asset path with its query, or an absolute address), hidden,
// coloured by appearance::is_dark(), with the init script for top-level documents; then, when `previous` is
// given and not minimised, takes its outer position and inner size; then shows it. Answers the window, or the
// framework's error when building fails (later failures are dropped).
kit::Result<platform::Window> build_window(const platform::App& app, const std::string& label,
                                           const std::string& url, std::optional<platform::Window> previous);

}  // namespace windows

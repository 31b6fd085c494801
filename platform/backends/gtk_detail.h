// What the gtk backend lets its test helpers (platform/testing/gtk_window.cc) reach without being part of the
// backend's interface: a window's web view, the menu popped up last, and the backend's one conversion of a GError.
// Thread safety: main thread only, like the backend.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "base/kit/result.h"

namespace platform::gtk::detail {

// The error text "{what}: {the GError's message}"; frees `error` (which may be null).
kit::Error gerror_text(const std::string& what, GError* error);

// The web view of window `window_id` of the backend alive now; null when there is no such window or backend.
WebKitWebView* web_view(std::uint64_t window_id);

// The menu popped up last, while it exists; otherwise null.
GtkWidget* last_popped_menu();

}  // namespace platform::gtk::detail

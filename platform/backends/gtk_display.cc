// Kept apart from the backend: the X headers define names (Status, Window, None) that clash with the layer's own.
#include "platform/backends/gtk_display.h"

#include <atomic>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace platform::gtk::detail {

struct WatchedDisplay {
  std::function<void()> lost;
  std::atomic<bool> reported{false};
#ifdef GDK_WINDOWING_X11
  Display* xdisplay = nullptr;
  XIOErrorHandler previous = nullptr;
#endif
};

#ifdef GDK_WINDOWING_X11
namespace {

// Returns where GDK's handler would end the process; the X library then calls the display's exit handler.
int let_the_exit_handler_decide(Display*) { return 0; }

// Reports the first break only: a later one comes from a call made while the callback ends the process.
void report_lost(Display*, void* data) {
  auto* state = static_cast<WatchedDisplay*>(data);
  if (state->reported.exchange(true)) return;
  state->lost();
}

}  // namespace
#endif

DisplayWatch::DisplayWatch(GdkDisplay* display, std::function<void()> lost) {
#ifdef GDK_WINDOWING_X11
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  state_ = std::make_unique<WatchedDisplay>();
  state_->lost = std::move(lost);
  state_->xdisplay = gdk_x11_display_get_xdisplay(display);
  state_->previous = XSetIOErrorHandler(&let_the_exit_handler_decide);
  XSetIOErrorExitHandler(state_->xdisplay, &report_lost, state_.get());
#else
  (void)display;
  (void)lost;
#endif
}

DisplayWatch::~DisplayWatch() {
#ifdef GDK_WINDOWING_X11
  if (!state_) return;
  XSetIOErrorExitHandler(state_->xdisplay, nullptr, nullptr);  // the library's own: end the process
  XSetIOErrorHandler(state_->previous);
#endif
}

}  // namespace platform::gtk::detail

// The gtk backend's watch on its connection to the X display. When that connection breaks (the X server ends with
// the desktop session, a virtual display is stopped), the X library calls its error handlers, and GDK's ends the
// process at once: no exit steps, so the programs it started keep running. While a watch lives, the break is
// reported to its callback instead, which runs what must run and ends the process itself: the toolkit does not
// survive the loss, so the callback must not return to it (calls on the broken connection then fail at once,
// without waiting, but answer nothing the toolkit can use). A display that is not an X display (Wayland) is not
// watched: there the toolkit still ends the process at once.
// Thread safety: made and destroyed on the main thread; the callback runs on the thread that met the break (the
// main thread, which alone uses the display).
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <memory>

namespace platform::gtk::detail {

struct WatchedDisplay;

class DisplayWatch {
 public:
  // Watches `display` when it is an X display; `lost` runs at most once and ends the process.
  DisplayWatch(GdkDisplay* display, std::function<void()> lost);
  // Gives the X library its handlers back.
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

 private:
  std::unique_ptr<WatchedDisplay> state_;
};

}  // namespace platform::gtk::detail

// The application core behind App: the window registry with each window's current top-level document, the
// capability check in front of every call, managed state, hooks, plugins and the queue of work for the main
// thread. Backends report to it on the main thread. Not part of the public interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <optional>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "platform/app.h"
#include "platform/backend.h"

namespace platform::internal {

// The bridge the layer injects at the start of every top-level document (before the window's init scripts).
const std::string& bridge_script();
// The script that hands a committed document its call token.
std::string token_script(const std::string& token);
// The script that delivers an event to the document's listeners.
std::string event_script(std::string_view event, const Json& payload);
// The message a page posts for one call: {"t": token, "c": command, "a": args}. Parsed by the backends.
struct PageCall {
  std::string token;
  std::string command;
  Json args;
};
kit::Result<PageCall> parse_page_call(std::string_view text);
// JSON text, invalid UTF-8 replaced.
std::string json_text(const Json& value);

struct Hooks {
  PageLoadHook page_load;
  InvokeHandler invoke;
  MenuHook menu;
  SetupHook setup;
  WindowClosedHook window_closed;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, std::unique_ptr<Backend> backend, Hooks hooks, std::vector<std::shared_ptr<Plugin>> plugins);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  kit::Status build();
  int run(RunHook hook);
  App app() { return App(shared_from_this()); }

  // Main-thread work.
  bool post(std::function<void()> work);
  void run_posted();  // backends call this on the main thread
  bool on_main() const { return std::this_thread::get_id() == main_thread_.load(); }
  // Runs `work` on the main thread and answers its value: at once when on it, else posted and waited for.
  // Empty when the event loop has ended (the work was refused, or dropped from the queue without running).
  template <class F>
  std::optional<std::invoke_result_t<F&>> call_on_main(F work);
  // Runs `action` for `window` on the main thread: now when on it, else posted and not waited for.
  kit::Status act(const Window& window, std::function<kit::Status(Backend&)> action);
  // Runs `question` for `window` on the main thread and waits for its answer.
  template <class T>
  kit::Result<T> ask(const Window& window, std::function<kit::Result<T>(Backend&)> question);
  void exit(int code);
  // For a backend that cannot go on (its display is gone) and ends the process itself: the main thread's queue
  // ends first, as at the end of run(), then the exit steps still to run run here and now, on the main thread,
  // without the backend: the exit-requested event unless an exit was asked already, then the exit event unless it
  // already came (also when the loop has just ended). Answers the exit code to end with.
  int end_without_backend(int code);

  // Windows.
  kit::Result<Window> create_window(WindowOptions options);
  std::optional<Window> window(std::string_view label);
  std::optional<Window> window_by_id(std::uint64_t id);
  std::vector<WindowSnapshot> windows();
  kit::Status emit(std::string_view event, Json payload);
  void set_colour(std::uint64_t id, bool webview, Colour colour);
  // The absolute address for a window's url: relative ones are embedded assets.
  static std::string resolve_url(std::string_view url);

  // Reports from the backend, on the main thread.
  std::string document_committed(std::uint64_t id, const std::string& url);  // answers the document's token
  std::string current_token(std::uint64_t id);
  void page_load(std::uint64_t id, PageLoad kind);
  void call(std::uint64_t id, const std::string& token, const std::string& command, Json args, Reply::Sink sink);
  void new_window_request(std::uint64_t id, const std::string& url);
  void window_closed(std::uint64_t id);
  void menu_chosen(const std::string& item_id);

  const Context& context() const { return context_; }
  Capabilities& capabilities() { return capabilities_; }
  Backend& backend() { return *backend_; }
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }
  bool manage(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> state(std::type_index type);
  kit::Result<std::filesystem::path> resource_dir() const;
  kit::Result<std::filesystem::path> app_data_dir() const;

 private:
  struct WindowRecord {
    std::string label;
    Colour window_colour;
    Colour webview_colour;
    NewWindowHandler on_new_window;
    std::string token;     // of the current top-level document; empty before the first commit
    std::string page_url;  // its address at commit
  };
  bool closed(std::uint64_t id);

  Context context_;
  std::unique_ptr<Backend> backend_;
  Hooks hooks_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  Capabilities capabilities_;
  RunHook run_hook_;

  std::mutex states_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex windows_mu_;  // guards the map; records change on the main thread only
  std::map<std::uint64_t, WindowRecord> windows_;
  std::uint64_t next_id_ = 1;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
  // Ends the main thread's queue: work posted from now on is refused, and what waits in it is dropped (outside
  // the lock, since dropping it may post again).
  void end_queue();
  // Delivers the exit event, at most once: at the end of run(), or from an end without the backend.
  void exit_event();
  std::atomic<std::thread::id> main_thread_;
  bool running_ = false;  // the event loop runs
  bool exiting_ = false;
  bool exit_event_delivered_ = false;
  bool setup_failed_ = false;  // the run events end with the failed setup
  int exit_code_ = 0;
};

template <class F>
std::optional<std::invoke_result_t<F&>> Core::call_on_main(F work) {
  using T = std::invoke_result_t<F&>;
  if (on_main()) return work();
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool dropped = false;
  };
  auto slot = std::make_shared<Slot>();
  // The guard marks the slot dropped when the queued work is destroyed without running (the loop ended).
  auto guard = std::shared_ptr<void>(nullptr, [slot](void*) {
    std::lock_guard lock(slot->mu);
    slot->dropped = true;
    slot->cv.notify_all();
  });
  bool posted = post([work = std::move(work), slot, guard]() mutable {
    T value = work();
    std::lock_guard lock(slot->mu);
    slot->value.emplace(std::move(value));
    slot->cv.notify_all();
  });
  guard.reset();
  if (!posted) return std::nullopt;
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->value.has_value() || slot->dropped; });
  return std::move(slot->value);
}

template <class T>
kit::Result<T> Core::ask(const Window& window, std::function<kit::Result<T>(Backend&)> question) {
  const std::uint64_t id = window.id();
  const std::string gone = "the window " + window.label() + " is closed";
  if (closed(id)) return kit::error(gone);
  auto answer = call_on_main([this, id, gone, question = std::move(question)]() -> kit::Result<T> {
    if (closed(id)) return kit::error(gone);
    return question(*backend_);
  });
  if (!answer) return kit::error("the event loop has ended");
  return std::move(*answer);
}

}  // namespace platform::internal

#include "platform/backends/headless.h"

#include <deque>
#include <map>
#include <set>
#include <thread>

#include "platform/internal/core.h"
#include "base/json/json.h"

namespace platform::headless {

// ---- Call

bool Call::answered() const { return answers() > 0; }
int Call::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}
bool Call::ok() const {
  std::lock_guard lock(mu_);
  return answers_ > 0 && ok_;
}
Json Call::value() const {
  std::lock_guard lock(mu_);
  if (answers_ == 0) return Json();
  auto value = json::parse(text_);
  return value ? std::move(*value) : Json(Json::value_t::discarded);
}
std::string Call::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
std::string Call::error() const {
  Json value = this->value();
  if (ok() || !value.is_string()) return {};
  return value.get<std::string>();
}
void Call::record(bool ok, const std::string& text) {
  std::lock_guard lock(mu_);
  if (answers_++ == 0) {
    ok_ = ok;
    text_ = text;
  }
}

// ---- shared state

struct HeadlessWindow {
  std::string label;
  WindowState state;
  std::vector<Event> events;
  std::vector<std::string> scripts;
  std::optional<Menu> last_menu;
  std::set<Question> failing;
};

struct Driver::Shared {
  std::mutex mu;  // guards everything below except `core`, which is set once at attach
  internal::Core* core = nullptr;
  std::map<std::uint64_t, HeadlessWindow> windows;
  std::deque<std::pair<PickerRequest, std::function<void(FolderPick)>>> pickers;
  std::condition_variable cv;
  bool woken = false;
  bool quit = false;
  Options options;

  HeadlessWindow* find(const std::string& label) {
    for (auto& [id, w] : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
  std::optional<std::uint64_t> id_of(const std::string& label) {
    for (auto& [id, w] : windows)
      if (w.label == label) return id;
    return std::nullopt;
  }
};

namespace {

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<Driver::Shared> shared) : shared_(std::move(shared)) {}
  ~HeadlessBackend() override {
    std::deque<std::pair<PickerRequest, std::function<void(FolderPick)>>> pickers;
    {
      std::lock_guard lock(shared_->mu);
      shared_->core = nullptr;
      pickers.swap(shared_->pickers);
    }
    for (auto& [request, done] : pickers) done(FolderPick{});
  }

  kit::Status attach(internal::Core& core) override {
    std::lock_guard lock(shared_->mu);
    shared_->core = &core;
    return {};
  }

  void run_loop() override {
    for (;;) {
      {
        std::unique_lock lock(shared_->mu);
        shared_->cv.wait(lock, [&] { return shared_->woken || shared_->quit; });
        if (shared_->quit) {
          shared_->quit = false;
          return;
        }
        shared_->woken = false;
      }
      shared_->core->run_posted();
    }
  }

  void quit_loop() override {
    std::lock_guard lock(shared_->mu);
    shared_->quit = true;
    shared_->cv.notify_all();
  }

  void wake() override {
    std::lock_guard lock(shared_->mu);
    shared_->woken = true;
    shared_->cv.notify_all();
  }

  kit::Status create_window(std::uint64_t id, const WindowOptions& options, const std::string& url,
                            const std::string&) override {
    {
      std::lock_guard lock(shared_->mu);
      HeadlessWindow w;
      w.label = options.label;
      w.state.title = options.title;
      w.state.url = url;
      w.state.inner_size = options.inner_size;
      w.state.min_inner_size = options.min_inner_size;
      w.state.visible = options.visible;
      w.state.window_colour = options.window_colour.value_or(Colour{255, 255, 255, 255});
      w.state.webview_colour = options.webview_colour.value_or(Colour{255, 255, 255, 255});
      w.state.init_scripts = options.init_scripts;
      shared_->windows[id] = std::move(w);
    }
    shared_->core->document_committed(id, url);
    return {};
  }

  template <class F>
  kit::Status with(std::uint64_t id, F&& f) {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->windows.find(id);
    if (it == shared_->windows.end()) return kit::error("no such window");
    f(it->second);
    return {};
  }

  kit::Status show(std::uint64_t id) override {
    return with(id, [](HeadlessWindow& w) { w.state.visible = true; });
  }
  kit::Status focus(std::uint64_t id) override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->windows.contains(id)) return kit::error("no such window");
    for (auto& [other, w] : shared_->windows) w.state.focused = other == id;
    return {};
  }
  kit::Status close(std::uint64_t id) override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->windows.erase(id) == 0) return kit::error("no such window");
    }
    shared_->core->window_closed(id);
    return {};
  }
  kit::Status eval(std::uint64_t id, const std::string& script) override {
    return with(id, [&](HeadlessWindow& w) { w.scripts.push_back(script); });
  }
  kit::Status emit(std::uint64_t id, const std::string& event, const Json& payload, const std::string&) override {
    return with(id, [&](HeadlessWindow& w) { w.events.push_back(Event{event, payload}); });
  }
  kit::Status set_position(std::uint64_t id, Position outer) override {
    return with(id, [&](HeadlessWindow& w) { w.state.position = outer; });
  }
  kit::Status set_size(std::uint64_t id, Size inner) override {
    return with(id, [&](HeadlessWindow& w) { w.state.inner_size = inner; });
  }
  kit::Status set_window_colour(std::uint64_t id, Colour colour) override {
    return with(id, [&](HeadlessWindow& w) { w.state.window_colour = colour; });
  }
  kit::Status set_webview_colour(std::uint64_t id, Colour colour) override {
    return with(id, [&](HeadlessWindow& w) { w.state.webview_colour = colour; });
  }
  kit::Status popup_menu(std::uint64_t id, const Menu& menu) override {
    return with(id, [&](HeadlessWindow& w) { w.last_menu = menu; });
  }

  template <class T, class F>
  kit::Result<T> question(std::uint64_t id, Question q, F&& f) {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->windows.find(id);
    if (it == shared_->windows.end()) return kit::error("no such window");
    if (it->second.failing.contains(q)) return kit::error("the window did not answer");
    return f(it->second.state);
  }
  kit::Result<bool> is_minimised(std::uint64_t id) override {
    return question<bool>(id, Question::minimised, [](WindowState& s) { return s.minimised; });
  }
  kit::Result<Position> outer_position(std::uint64_t id) override {
    return question<Position>(id, Question::position, [](WindowState& s) { return s.position; });
  }
  kit::Result<Size> inner_size(std::uint64_t id) override {
    return question<Size>(id, Question::size, [](WindowState& s) { return s.inner_size; });
  }

  void pick_folder(std::optional<std::uint64_t> parent, const std::string& title,
                   std::function<void(FolderPick)> done) override {
    std::lock_guard lock(shared_->mu);
    PickerRequest request;
    if (parent) {
      auto it = shared_->windows.find(*parent);
      if (it != shared_->windows.end()) request.parent = it->second.label;
    }
    request.title = title;
    shared_->pickers.emplace_back(std::move(request), std::move(done));
  }

  std::optional<std::filesystem::path> resource_dir() const override { return shared_->options.resource_dir; }
  std::optional<std::filesystem::path> app_data_dir() const override { return shared_->options.app_data_dir; }

 private:
  std::shared_ptr<Driver::Shared> shared_;
};

}  // namespace

std::unique_ptr<Backend> make(std::shared_ptr<Driver>& driver, Options options) {
  auto shared = std::make_shared<Driver::Shared>();
  shared->options = std::move(options);
  driver = std::make_shared<Driver>(shared);
  return std::make_unique<HeadlessBackend>(shared);
}

// ---- Driver

template <class T>
T Driver::on_main(std::function<T()> work) {
  internal::Core* core;
  {
    std::lock_guard lock(shared_->mu);
    core = shared_->core;
  }
  if (!core) return T();
  auto value = core->call_on_main(std::move(work));
  return value ? std::move(*value) : T();
}

kit::Result<Page> Driver::load(const std::string& label, const std::string& url) {
  using R = std::optional<Page>;
  auto page = on_main<R>([&]() -> R {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(shared_->mu);
      id = shared_->id_of(label);
    }
    if (!id) return std::nullopt;
    std::string absolute = internal::Core::resolve_url(url);
    std::string token = shared_->core->document_committed(*id, absolute);
    std::lock_guard lock(shared_->mu);
    if (auto* w = shared_->find(label)) w->state.url = absolute;
    return Page{label, absolute, token};
  });
  if (!page) return kit::error("there is no window " + label);
  return *page;
}

std::optional<Page> Driver::page(const std::string& label) {
  using R = std::optional<Page>;
  return on_main<R>([&]() -> R {
    std::optional<std::uint64_t> id;
    std::string url;
    {
      std::lock_guard lock(shared_->mu);
      id = shared_->id_of(label);
      if (!id) return std::nullopt;
      url = shared_->windows[*id].state.url;
    }
    return Page{label, url, shared_->core->current_token(*id)};
  });
}

void Driver::fire_page_load(const std::string& label, PageLoad kind) {
  on_main<bool>([&] {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(shared_->mu);
      id = shared_->id_of(label);
    }
    if (id) shared_->core->page_load(*id, kind);
    return true;
  });
}

std::shared_ptr<Call> Driver::invoke(const Page& page, const std::string& command, Json args) {
  auto call = std::make_shared<Call>();
  on_main<bool>([&] {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(shared_->mu);
      id = shared_->id_of(page.label);
    }
    if (!id) {
      call->record(false, json::quote("there is no window " + page.label));
      return true;
    }
    shared_->core->call(*id, page.token, command, std::move(args),
                        [call](bool ok, const std::string& text) { call->record(ok, text); });
    return true;
  });
  return call;
}

std::shared_ptr<Call> Driver::invoke_from_frame(const std::string& label, const std::string& command, Json args) {
  return invoke(Page{label, {}, {}}, command, std::move(args));
}

void Driver::request_new_window(const std::string& label, const std::string& url) {
  on_main<bool>([&] {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(shared_->mu);
      id = shared_->id_of(label);
    }
    if (id) shared_->core->new_window_request(*id, url);
    return true;
  });
}

void Driver::choose_menu_item(const std::string& id) {
  on_main<bool>([&] {
    shared_->core->menu_chosen(id);
    return true;
  });
}

std::optional<Menu> Driver::last_menu(const std::string& label) {
  std::lock_guard lock(shared_->mu);
  auto* w = shared_->find(label);
  return w ? w->last_menu : std::nullopt;
}

std::vector<Event> Driver::events(const std::string& label) {
  std::lock_guard lock(shared_->mu);
  auto* w = shared_->find(label);
  return w ? w->events : std::vector<Event>{};
}

std::vector<std::string> Driver::scripts(const std::string& label) {
  std::lock_guard lock(shared_->mu);
  auto* w = shared_->find(label);
  return w ? w->scripts : std::vector<std::string>{};
}

std::optional<WindowState> Driver::state(const std::string& label) {
  std::lock_guard lock(shared_->mu);
  auto* w = shared_->find(label);
  if (!w) return std::nullopt;
  return w->state;
}

void Driver::set_minimised(const std::string& label, bool minimised) {
  std::lock_guard lock(shared_->mu);
  if (auto* w = shared_->find(label)) w->state.minimised = minimised;
}

void Driver::set_failing(const std::string& label, Question question, bool failing) {
  std::lock_guard lock(shared_->mu);
  if (auto* w = shared_->find(label)) {
    if (failing) w->failing.insert(question);
    else w->failing.erase(question);
  }
}

std::vector<PickerRequest> Driver::picker_requests() {
  std::lock_guard lock(shared_->mu);
  std::vector<PickerRequest> out;
  for (auto& [request, done] : shared_->pickers) out.push_back(request);
  return out;
}

bool Driver::answer_folder_picker(FolderPick pick) {
  return on_main<bool>([&] {
    std::function<void(FolderPick)> done;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->pickers.empty()) return false;
      done = std::move(shared_->pickers.front().second);
      shared_->pickers.pop_front();
    }
    done(std::move(pick));
    return true;
  });
}

void Driver::pump() {
  internal::Core* core;
  {
    std::lock_guard lock(shared_->mu);
    core = shared_->core;
  }
  if (core && core->on_main()) core->run_posted();
}

bool Driver::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace platform::headless

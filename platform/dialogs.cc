#include "platform/dialogs.h"

#include "platform/internal/core.h"

namespace platform {
namespace {

// Calls `done` once: with the outcome, or with `interrupted` when the last copy goes without an answer.
class Once {
 public:
  explicit Once(std::function<void(FolderPick)> done) : done_(std::move(done)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  ~Once() { answer(FolderPick{}); }
  void answer(FolderPick pick) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(pick));
  }

 private:
  std::function<void(FolderPick)> done_;
};

}  // namespace

kit::Status DialogsPlugin::init(App& app) {
  core_ = app.core_;
  return {};
}

void DialogsPlugin::pick_folder(std::optional<Window> parent, std::string title,
                                std::function<void(FolderPick)> done) {
  auto once = std::make_shared<Once>(std::move(done));
  auto core = core_.lock();
  if (!core) return;  // `once` answers interrupted
  internal::Core* raw = core.get();
  auto open = [raw, parent = std::move(parent), title = std::move(title), once, busy = picker_open_]() {
    // One picker at a time: a request made while one is open (a key pressed again before the picker came up)
    // opens none and is answered as cancelled; the open picker keeps its own request.
    if (*busy) return once->answer(FolderPick{FolderPick::Outcome::cancelled, {}, {}});
    *busy = true;
    std::optional<std::uint64_t> id;
    if (parent && raw->window_by_id(parent->id())) id = parent->id();
    raw->backend().pick_folder(id, title, [once, busy](FolderPick pick) {
      *busy = false;
      once->answer(std::move(pick));
    });
  };
  if (core->on_main()) return open();
  (void)core->post(std::move(open));
}

}  // namespace platform

// A backend that hands every call to another one (the headless backend, say). A test derives from it and
// overrides the one or two calls it wants to record or to make fail, as a fault would.
// Thread safety: that of the backend it forwards to.
#pragma once

#include <memory>

#include "platform/backend.h"

namespace platform::testing {

class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}

  kit::Status attach(internal::Core& core) override { return inner_->attach(core); }
  void run_loop() override { inner_->run_loop(); }
  void quit_loop() override { inner_->quit_loop(); }
  void wake() override { inner_->wake(); }
  kit::Status create_window(std::uint64_t id, const WindowOptions& options, const std::string& url,
                            const std::string& bridge) override {
    return inner_->create_window(id, options, url, bridge);
  }
  kit::Status show(std::uint64_t id) override { return inner_->show(id); }
  kit::Status focus(std::uint64_t id) override { return inner_->focus(id); }
  kit::Status close(std::uint64_t id) override { return inner_->close(id); }
  kit::Status eval(std::uint64_t id, const std::string& script) override { return inner_->eval(id, script); }
  kit::Status emit(std::uint64_t id, const std::string& event, const Json& payload,
                   const std::string& script) override {
    return inner_->emit(id, event, payload, script);
  }
  kit::Status set_position(std::uint64_t id, Position outer) override { return inner_->set_position(id, outer); }
  kit::Status set_size(std::uint64_t id, Size inner) override { return inner_->set_size(id, inner); }
  kit::Status set_window_colour(std::uint64_t id, Colour colour) override {
    return inner_->set_window_colour(id, colour);
  }
  kit::Status set_webview_colour(std::uint64_t id, Colour colour) override {
    return inner_->set_webview_colour(id, colour);
  }
  kit::Status popup_menu(std::uint64_t id, const Menu& menu) override { return inner_->popup_menu(id, menu); }
  kit::Result<bool> is_minimised(std::uint64_t id) override { return inner_->is_minimised(id); }
  kit::Result<Position> outer_position(std::uint64_t id) override { return inner_->outer_position(id); }
  kit::Result<Size> inner_size(std::uint64_t id) override { return inner_->inner_size(id); }
  void pick_folder(std::optional<std::uint64_t> parent, const std::string& title,
                   std::function<void(FolderPick)> done) override {
    inner_->pick_folder(parent, title, std::move(done));
  }
  std::optional<std::filesystem::path> resource_dir() const override { return inner_->resource_dir(); }
  std::optional<std::filesystem::path> app_data_dir() const override { return inner_->app_data_dir(); }

 protected:
  Backend& inner() { return *inner_; }

 private:
  std::unique_ptr<Backend> inner_;
};

}  // namespace platform::testing

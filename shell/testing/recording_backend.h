// A backend that forwards every call to another one (the headless backend), records the options each window was
// created with, and can make painting a window fail, for the tests of window creation and repainting.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/backend.h"

namespace shell::testing {

class RecordingBackend : public platform::Backend {
 public:
  struct Record {
    std::vector<platform::WindowOptions> created;
    std::set<std::uint64_t> failing_colour;  // set_window_colour fails for these ids
    std::map<std::string, std::uint64_t> ids;
  };

  RecordingBackend(std::unique_ptr<platform::Backend> inner, std::shared_ptr<Record> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}

  kit::Status attach(platform::internal::Core& core) override { return inner_->attach(core); }
  void run_loop() override { inner_->run_loop(); }
  void quit_loop() override { inner_->quit_loop(); }
  void wake() override { inner_->wake(); }
  kit::Status create_window(std::uint64_t id, const platform::WindowOptions& options, const std::string& url,
                            const std::string& bridge) override {
    record_->created.push_back(options);
    record_->ids[options.label] = id;
    return inner_->create_window(id, options, url, bridge);
  }
  kit::Status show(std::uint64_t id) override { return inner_->show(id); }
  kit::Status focus(std::uint64_t id) override { return inner_->focus(id); }
  kit::Status close(std::uint64_t id) override { return inner_->close(id); }
  kit::Status eval(std::uint64_t id, const std::string& script) override { return inner_->eval(id, script); }
  kit::Status emit(std::uint64_t id, const std::string& event, const platform::Json& payload,
                   const std::string& script) override {
    return inner_->emit(id, event, payload, script);
  }
  kit::Status set_position(std::uint64_t id, platform::Position outer) override {
    return inner_->set_position(id, outer);
  }
  kit::Status set_size(std::uint64_t id, platform::Size inner) override { return inner_->set_size(id, inner); }
  kit::Status set_window_colour(std::uint64_t id, platform::Colour colour) override {
    if (record_->failing_colour.contains(id)) return kit::error("the window cannot be painted");
    return inner_->set_window_colour(id, colour);
  }
  kit::Status set_webview_colour(std::uint64_t id, platform::Colour colour) override {
    return inner_->set_webview_colour(id, colour);
  }
  kit::Status popup_menu(std::uint64_t id, const platform::Menu& menu) override {
    return inner_->popup_menu(id, menu);
  }
  kit::Result<bool> is_minimised(std::uint64_t id) override { return inner_->is_minimised(id); }
  kit::Result<platform::Position> outer_position(std::uint64_t id) override { return inner_->outer_position(id); }
  kit::Result<platform::Size> inner_size(std::uint64_t id) override { return inner_->inner_size(id); }
  void pick_folder(std::optional<std::uint64_t> parent, const std::string& title,
                   std::function<void(platform::FolderPick)> done) override {
    inner_->pick_folder(parent, title, std::move(done));
  }
  std::optional<std::filesystem::path> resource_dir() const override { return inner_->resource_dir(); }
  std::optional<std::filesystem::path> app_data_dir() const override { return inner_->app_data_dir(); }

 private:
  std::unique_ptr<platform::Backend> inner_;
  std::shared_ptr<Record> record_;
};

}  // namespace shell::testing

// A backend that forwards every call to another one (the headless backend), records the options each window was
// created with, and can make painting a window fail, for the tests of window creation and repainting.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/testing/forwarding_backend.h"

namespace shell::testing {

class RecordingBackend : public platform::testing::ForwardingBackend {
 public:
  struct Record {
    std::vector<platform::WindowOptions> created;
    std::set<std::uint64_t> failing_colour;  // set_window_colour fails for these ids
    std::map<std::string, std::uint64_t> ids;
  };

  RecordingBackend(std::unique_ptr<platform::Backend> inner, std::shared_ptr<Record> record)
      : ForwardingBackend(std::move(inner)), record_(std::move(record)) {}

  kit::Status create_window(std::uint64_t id, const platform::WindowOptions& options, const std::string& url,
                            const std::string& bridge) override {
    record_->created.push_back(options);
    record_->ids[options.label] = id;
    return ForwardingBackend::create_window(id, options, url, bridge);
  }
  kit::Status set_window_colour(std::uint64_t id, platform::Colour colour) override {
    if (record_->failing_colour.contains(id)) return kit::error("the window cannot be painted");
    return ForwardingBackend::set_window_colour(id, colour);
  }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace shell::testing

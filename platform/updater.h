// The updater plugin's place in the application: it carries the compiled-in update settings (the server's
// address pattern and the minisign public key) for the self-update module, which does the checking, the
// verified download and the install at exit. Pages have no updater commands. Thread safety: read-only after init.
#pragma once

#include "platform/app.h"

namespace platform {

class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  kit::Status init(App& app) override {
    config_ = app.config().updater;
    return {};
  }
  // The settings, or an error when the build carries none.
  kit::Result<UpdaterConfig> config() const {
    if (config_.endpoint.empty() || config_.public_key.empty())
      return kit::error("this build has no update settings");
    return config_;
  }

 private:
  UpdaterConfig config_;
};

}  // namespace platform

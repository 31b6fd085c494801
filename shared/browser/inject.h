// The automation script's compiled-in assets and the override folder that can replace them: the automation
// script and the US keyboard layout, both taken out of playwright-core at build time (assets/extract.mjs).
// Thread safety: every function from any thread; nothing is cached here.
//
//   inject::Asset text = inject::load_asset(inject::override_folder(), "usKeyboardLayout.json",
//                                           inject::builtin_keyboard_layout());
//   std::string_view s = text.view();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace browser::inject {

// The automation script as compiled in (311,009 bytes, all ASCII).
std::string_view builtin_script();
// The US keyboard layout as compiled in: one JSON object of 111 key definitions.
std::string_view builtin_keyboard_layout();

// The folder from QEL_BROWSER_JS_DIR, read anew on every call; none when unset, not valid UTF-8, or blank (the
// untrimmed value is the folder).
std::optional<std::filesystem::path> override_folder();

// The page property that holds the automation object.
inline constexpr std::string_view kProperty = "__qelInjected";

// The page script that creates the automation object in window.__qelInjected, from the automation script
// (override folder first, else the compiled-in one), read anew on every call.
std::string install_script();

// The first line of the exception a Runtime.evaluate result reports, or none when it reports none.
std::optional<std::string> exception_text(const json::Value& result);

// A loaded asset: the built-in text borrowed, or a file's contents owned.
class Asset {
 public:
  explicit Asset(std::string_view builtin) : view_(builtin) {}
  explicit Asset(std::string owned) : owned_(std::move(owned)), view_(*owned_) {}
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;
  std::string_view view() const { return view_; }
  bool is_builtin() const { return !owned_; }

 private:
  std::optional<std::string> owned_;
  std::string_view view_;
};

// No folder: `builtin`. Otherwise the file `name` in `folder` read as UTF-8, logging "browser: using {name} from
// {path}"; when it cannot be read (missing, a folder, unreadable, not UTF-8) logs "browser: {name} could not be
// read from {path} ({error}); using the one built in" and gives `builtin`. Never fails.
Asset load_asset(const std::optional<std::filesystem::path>& folder, std::string_view name,
                 std::string_view builtin);

}  // namespace browser::inject

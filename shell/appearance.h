// The person's light, dark or system appearance: where the choice is read from and written to, how it resolves
// to dark or light, and the window colours. Used by setup (the waiting page's query), window creation and the
// page commands `chosen_appearance` and `remember_appearance`, with the folders of the shell's values (the
// application's, for the functions given the application). Nothing is cached: every call reads afresh.
// Thread safety: any thread; `settings.json` is written through the key-value store's lock for that file.
//
// Where the choice comes from, the first valid one winning:
//   1. `settings.json` in the settings folder (else the data folder), key `fx_theme`;
//   2. `appearance.json` in the data folder, key `theme`;
//   3. "system".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "shell/values.h"

namespace appearance {

inline constexpr platform::Colour kDark{28, 30, 34, 255};
inline constexpr platform::Colour kLight{250, 251, 252, 255};

// True for exactly "dark", "light" and "system".
bool is_appearance(std::string_view text);

// The settings folder's `settings.json`, else the data folder's, else none.
std::optional<std::filesystem::path> settings_json_path(const shell::Values& values);

// The chosen appearance by the precedence above; never fails.
std::string read_chosen_appearance(const shell::Values& values);

// Whether the system asks for a dark look: GTK's prefer-dark setting (`GTK_THEME` with a ":dark" variant, else
// `gtk-application-prefer-dark-theme` in the user's gtk-3.0/settings.ini); unknown counts as light.
bool system_is_dark();

// "dark" → true, "light" → false, "system" → system_is_dark().
bool is_dark(const shell::Values& values);

platform::Colour colour(bool dark);

// The `remember_appearance` body: stores a valid `theme` as `fx_theme` in `settings.json` (other keys kept, keys
// in byte order, written atomically), then paints every window and its web view with the colour of is_dark().
// Every failure is silent.
void remember_appearance(const platform::App& app, std::string_view theme);

// Paints every open window and its web view with `colour`; a window whose colour cannot be set keeps its web
// view's colour too.
void paint_windows(const platform::App& app, platform::Colour colour);

}  // namespace appearance

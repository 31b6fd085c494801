#include "shell/appearance.h"

#include <gio/gio.h>

#include <cstdlib>

#include "platform/store.h"
#include "base/json/json.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "shell/values.h"

namespace appearance {
namespace fs = std::filesystem;
namespace {

// The appearance in `file` under `key`, when the file holds a JSON object with a valid one there.
std::optional<std::string> choice_in(const platform::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (!is_appearance(text)) return std::nullopt;
  return text;
}

std::optional<platform::Json> read_json(const fs::path& file) {
  auto text = kit::read_file(file);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<bool> gtk_theme_variant() {
  const char* theme = std::getenv("GTK_THEME");
  if (!theme || !*theme) return std::nullopt;
  std::string_view text(theme);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return text.substr(colon + 1) == "dark";
}

std::optional<fs::path> gtk_settings_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config) return fs::path(config) / "gtk-3.0" / "settings.ini";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "gtk-3.0" / "settings.ini";
  return std::nullopt;
}

std::optional<bool> gtk_prefers_dark() {
  auto file = gtk_settings_file();
  if (!file) return std::nullopt;
  auto text = kit::read_file(*file);
  if (!text) return std::nullopt;
  std::optional<bool> found;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (kit::trim(line.substr(0, eq)) != "gtk-application-prefer-dark-theme") continue;
    std::string_view value = kit::trim(line.substr(eq + 1));
    if (value == "1" || value == "true") found = true;
    else if (value == "0" || value == "false") found = false;
  }
  return found;
}

// The desktop's own light or dark choice (GNOME's colour scheme, which the desktop portal also reports): dark
// or light when it states a preference, nothing when it has none or the setting does not exist here.
std::optional<bool> desktop_colour_scheme() {
  static constexpr const char* schema_id = "org.gnome.desktop.interface";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (!schema) return std::nullopt;
  bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new(schema_id);
  gchar* value = g_settings_get_string(settings, "color-scheme");
  std::string scheme = value ? value : "";
  g_free(value);
  g_object_unref(settings);
  if (scheme == "prefer-dark") return true;
  if (scheme == "prefer-light") return false;
  return std::nullopt;
}

}  // namespace

bool is_appearance(std::string_view text) { return text == "dark" || text == "light" || text == "system"; }

std::optional<fs::path> settings_json_path(const shell::Values& values) {
  if (const auto& folder = values.settings_folder()) return *folder / "settings.json";
  if (const auto& data = values.data_folder()) return *data / "settings.json";
  return std::nullopt;
}

std::string read_chosen_appearance(const shell::Values& values) {
  if (auto path = settings_json_path(values)) {
    // The store's reader: a file that starts with a byte-order mark is read like any other.
    if (auto choice = choice_in(platform::store::read_object(*path), "fx_theme")) return *choice;
  }
  if (const auto& data = values.data_folder()) {
    if (auto object = read_json(*data / "appearance.json")) {
      if (auto choice = choice_in(*object, "theme")) return *choice;
    }
  }
  return "system";
}

bool system_is_dark() {
  if (auto variant = gtk_theme_variant()) return *variant;
  if (auto scheme = desktop_colour_scheme()) return *scheme;
  if (auto prefers = gtk_prefers_dark()) return *prefers;
  // No preference anywhere: light, as the web view takes it, so that the window behind a page has its colour.
  return false;
}

bool is_dark(const shell::Values& values) {
  std::string choice = read_chosen_appearance(values);
  if (choice == "dark") return true;
  if (choice == "light") return false;
  return system_is_dark();
}

platform::Colour colour(bool dark) { return dark ? kDark : kLight; }

void remember_appearance(const platform::App& app, std::string_view theme) {
  const auto values = shell::values_of(app);
  if (is_appearance(theme)) {
    if (auto path = settings_json_path(*values)) {
      std::string text(theme);
      // Same lock as the store plugin's writes; a failure is ignored.
      (void)platform::store::modify(*path, [&](platform::Json& object) { object["fx_theme"] = text; });
    }
  }
  paint_windows(app, colour(is_dark(*values)));
}

void paint_windows(const platform::App& app, platform::Colour paint) {
  for (const platform::WindowSnapshot& snapshot : app.windows()) {
    if (!snapshot.window.set_window_colour(paint)) continue;
    (void)snapshot.window.set_webview_colour(paint);
  }
}

}  // namespace appearance

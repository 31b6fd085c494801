#include "shell/context_menu.h"

namespace context_menu {

kit::Result<Where> read_where(const platform::Invoke& call) {
  auto at = call.arg("at");
  if (!at) return at.error();
  const std::string what = "an object {editable, selection} or an array of at most two booleans";
  Where where;
  if (at->is_object()) {
    for (auto [key, field] : {std::pair{"editable", &where.editable}, std::pair{"selection", &where.selection}}) {
      auto it = at->find(key);
      if (it == at->end()) continue;
      if (!it->is_boolean()) return kit::error(call.arg_error("at", what));
      *field = it->get<bool>();
    }
    return where;
  }
  if (at->is_array()) {
    if (at->size() > 2) return kit::error(call.arg_error("at", what));
    bool* fields[] = {&where.editable, &where.selection};
    for (std::size_t i = 0; i < at->size(); ++i) {
      if (!(*at)[i].is_boolean()) return kit::error(call.arg_error("at", what));
      *fields[i] = (*at)[i].get<bool>();
    }
    return where;
  }
  return kit::error(call.arg_error("at", what));
}

platform::Menu build_menu(Where where) {
  using Kind = platform::MenuItem::Kind;
  platform::Menu menu;
  if (where.selection) menu.push_back(platform::MenuItem::predefined(Kind::copy));
  if (where.selection && where.editable) menu.push_back(platform::MenuItem::predefined(Kind::cut));
  if (where.editable) {
    menu.push_back(platform::MenuItem::predefined(Kind::paste));
    menu.push_back(platform::MenuItem::predefined(Kind::select_all));
  }
  if (!menu.empty()) menu.push_back(platform::MenuItem::predefined(Kind::separator));
  menu.push_back(platform::MenuItem::custom("reload", "Reload", true, "CmdOrCtrl+R"));
  return menu;
}

void show_context_menu(platform::Invoke& call) {
  auto where = read_where(call);
  if (!where) return call.reject(where.error_text());
  if (auto shown = call.window().popup_menu(build_menu(*where)); !shown) return call.reject(shown.error_text());
  call.resolve(nullptr);
}

void on_menu_event_reload(platform::App& app, const std::string& id) {
  if (id != "reload") return;
  for (const platform::WindowSnapshot& snapshot : app.windows()) (void)snapshot.window.eval("window.location.reload()");
}

}  // namespace context_menu

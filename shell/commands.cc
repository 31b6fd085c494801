#include "shell/commands.h"

#include <map>
#include <memory>

#include "platform/dialogs.h"
#include "base/json/json.h"
#include "shared/link/link.h"
#include "shared/remote/state.h"
#include "base/runtime/threads.h"
#include "shared/screens/screens.h"
#include "shared/update/update.h"
#include "shared/workspace/workspace.h"
#include "shell/appearance.h"
#include "shell/context_menu.h"
#include "shell/machine_env.h"
#include "shell/values.h"

namespace shell {
namespace {

using platform::Invoke;
using platform::Json;

constexpr const char* kNotStarted = "the gateway has not started yet";

void link_start(Invoke& call) {
  auto link = call.state<gateway_link::LinkState>("link");
  if (!link) return call.reject(link.error_text());
  auto token = call.text_arg("token");
  if (!token) return call.reject(token.error_text());
  auto origin = values_of(call.app())->gateway_origin();
  if (!origin) return call.reject(kNotStarted);
  (*link)->start(std::move(*origin), std::move(*token));
  call.resolve(nullptr);
}

void link_stop(Invoke& call) {
  auto link = call.state<gateway_link::LinkState>("link");
  if (!link) return call.reject(link.error_text());
  (*link)->stop();
  call.resolve(nullptr);
}

void link_up(Invoke& call) {
  auto link = call.state<gateway_link::LinkState>("link");
  if (!link) return call.reject(link.error_text());
  call.resolve((*link)->is_up());
}

void choose_folder(Invoke& call) {
  auto space = call.state<workspace::Workspace>("workspace");
  if (!space) return call.reject(space.error_text());
  auto reply = std::make_shared<platform::Reply>(call.take_reply());
  auto dialogs = call.app().plugin<platform::DialogsPlugin>();
  if (!dialogs) return reply->reject("the folder dialog was interrupted");
  platform::Window parent = call.window();
  workspace::FolderPicker picker = [dialogs, parent](std::string_view title,
                                                     std::function<void(workspace::Picked)> done) {
    dialogs->pick_folder(parent, std::string(title), [done = std::move(done)](platform::FolderPick pick) mutable {
      workspace::Picked picked;
      switch (pick.outcome) {
        case platform::FolderPick::Outcome::picked:
          picked.kind = workspace::Picked::Kind::folder;
          picked.folder = std::move(pick.folder);
          break;
        case platform::FolderPick::Outcome::cancelled:
          picked.kind = workspace::Picked::Kind::cancelled;
          break;
        case platform::FolderPick::Outcome::failed:
          picked.kind = workspace::Picked::Kind::not_local;
          picked.error = std::move(pick.error);
          break;
        case platform::FolderPick::Outcome::interrupted:
          picked.kind = workspace::Picked::Kind::interrupted;
          break;
      }
      // The checks and the record write run on the blocking pool, not on the main thread.
      (void)runtime::runtime().blocking().submit(
          [done = std::move(done), picked = std::move(picked)]() mutable { done(std::move(picked)); });
    });
  };
  workspace::choose_folder(*space, picker, [reply](workspace::ChoiceAnswer answer) {
    if (!answer) return reply->reject(answer.error_text());
    if (!*answer) return reply->resolve(nullptr);
    reply->resolve(**answer);
  });
}

void chosen_folder(Invoke& call) {
  auto space = call.state<workspace::Workspace>("workspace");
  if (!space) return call.reject(space.error_text());
  auto text = (*space)->chosen_folder_text();
  call.resolve(text ? Json(*text) : Json(nullptr));
}

void forget_folder(Invoke& call) {
  auto space = call.state<workspace::Workspace>("workspace");
  if (!space) return call.reject(space.error_text());
  if (auto forgotten = (*space)->forget_folder(); !forgotten) return call.reject(forgotten.error_text());
  call.resolve(nullptr);
}

template <class Body>
void with_remote(Invoke& call, Body body) {
  auto remote = call.state<remote::RemoteState>("remote");
  if (!remote) return call.reject(remote.error_text());
  body(**remote);
}

void remote_credential(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) {
    auto token = call.text_arg("token");
    if (!token) return call.reject(token.error_text());
    std::optional<Json> extras = call.optional_arg("extras");
    if (extras && !extras->is_object()) return call.reject(call.arg_error("extras", "a JSON object"));
    auto origin = values_of(call.app())->gateway_origin();
    if (!origin) return call.reject(kNotStarted);
    state.gateway->set_credential(std::move(*origin), std::move(*token), std::move(extras));
    call.resolve(nullptr);
  });
}

void remote_signed_out(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) {
    state.gateway->clear_token();
    call.resolve(nullptr);
  });
}

void remote_status(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) { call.resolve_text(summary_text(state.status())); });
}

void remote_pair_start(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) {
    auto answer = state.pair_start();
    if (!answer) return call.reject(answer.error_text());
    call.resolve_text(pairing_code_text(*answer));
  });
}

void remote_pair_pin(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) {
    auto pin = call.text_arg("pin");
    if (!pin) return call.reject(pin.error_text());
    if (auto done = state.pair_pin(*pin); !done) return call.reject(done.error_text());
    call.resolve(nullptr);
  });
}

void remote_pair_cancel(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) {
    state.pair_cancel();
    call.resolve(nullptr);
  });
}

void remote_phones(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) { call.resolve_text(phones_text(state.list_phones())); });
}

void remote_phone_remove(Invoke& call) {
  with_remote(call, [&](remote::RemoteState& state) {
    auto identity = call.text_arg("identity");
    if (!identity) return call.reject(identity.error_text());
    if (auto removed = state.phone_remove(*identity); !removed) return call.reject(removed.error_text());
    call.resolve(nullptr);
  });
}

}  // namespace

std::string summary_text(const remote::Summary& summary) {
  json::ObjectWriter out;
  out.field("registered", summary.registered);
  out.field("phones", summary.phones);
  return out.finish();
}

std::string pairing_code_text(const remote::PairingCodeAnswer& answer) {
  json::ObjectWriter out;
  out.field("code", answer.code);
  out.field("svg", answer.svg);
  out.field("seconds", answer.seconds);
  return out.finish();
}

std::string phones_text(const std::vector<remote::PhoneRecord>& phones) {
  std::string out = "[";
  for (const remote::PhoneRecord& phone : phones) {
    json::ObjectWriter item;
    item.field("identity", phone.identity);
    item.field("name", phone.name);
    item.field("platform", phone.platform);
    item.field("paired_at", phone.paired_at);
    item.field("last_seen", phone.last_seen ? Json(*phone.last_seen) : Json(nullptr));
    if (phone.connected) item.field("connected", true);
    if (out.size() > 1) out += ',';
    out += item.finish();
  }
  return out + "]";
}

namespace {

void link_device(Invoke& call) { call.resolve(machine_env::read_device_id(values_of(call.app())->data_folder())); }

void painted(Invoke& call) {
  auto screens = call.state<screens::Screens>("screens");
  if (!screens) return call.reject(screens.error_text());
  (*screens)->painted(call.app(), call.window());
  call.resolve(nullptr);
}

void waiting_finished(Invoke& call) {
  auto screens = call.state<screens::Screens>("screens");
  if (!screens) return call.reject(screens.error_text());
  (*screens)->set_waiting_finished();
  call.resolve(nullptr);
}

void remember_appearance(Invoke& call) {
  auto theme = call.text_arg("theme");
  if (!theme) return call.reject(theme.error_text());
  appearance::remember_appearance(call.app(), *theme);
  call.resolve(nullptr);
}

void chosen_appearance(Invoke& call) { call.resolve(appearance::read_chosen_appearance(*values_of(call.app()))); }

void check_for_update(Invoke& call) {
  auto updates = call.state<update::Updates>("update");
  if (!updates) return call.reject(updates.error_text());
  (*updates)->start_check_for_update(call.app(), call.take_reply());
}

void machine_environment(Invoke& call) { call.resolve_text(machine_env::probe_machine().to_text()); }

}  // namespace

const std::map<std::string_view, Command>& command_table() {
  static const std::map<std::string_view, Command> table = {
      {"link_start", link_start},
      {"link_stop", link_stop},
      {"link_up", link_up},
      {"link_device", link_device},
      {"painted", painted},
      {"waiting_finished", waiting_finished},
      {"remember_appearance", remember_appearance},
      {"chosen_appearance", chosen_appearance},
      {"show_context_menu", context_menu::show_context_menu},
      {"check_for_update", check_for_update},
      {"machine_environment", machine_environment},
      {"choose_folder", choose_folder},
      {"chosen_folder", chosen_folder},
      {"forget_folder", forget_folder},
      {"remote_credential", remote_credential},
      {"remote_signed_out", remote_signed_out},
      {"remote_status", remote_status},
      {"remote_pair_start", remote_pair_start},
      {"remote_pair_pin", remote_pair_pin},
      {"remote_pair_cancel", remote_pair_cancel},
      {"remote_phones", remote_phones},
      {"remote_phone_remove", remote_phone_remove},
  };
  return table;
}

bool invoke_handler(Invoke& call) {
  const auto& table = command_table();
  auto it = table.find(call.command());
  if (it == table.end()) return false;
  it->second(call);
  return true;
}

}  // namespace shell

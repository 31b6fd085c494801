#include "shell/startup.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/dialogs.h"
#include "platform/store.h"
#include "platform/updater.h"
#include "shared/browser/live_browser.h"
#include "shared/browser/inject.h"
#include "shared/browser/record.h"
#include "shared/browser/binary.h"
#include "shared/browser/supervisor.h"
#include "base/kit/files.h"
#include "base/kit/log.h"
#include "base/kit/text.h"
#include "shared/link/link.h"
#include "shared/remote/identity.h"
#include "shared/remote/session.h"
#include "base/runtime/threads.h"
#include "base/runtime/timings.h"
#include "shared/screens/screens.h"
#include "shared/tools/context.h"
#include "shared/workspace/workspace.h"
#include "shell/appearance.h"
#include "shell/commands.h"
#include "shell/context_menu.h"
#include "shell/gateway/bring_up.h"
#include "shell/gateway/process.h"
#include "shell/gateway_thread.h"
#include "shell/machine_env.h"
#include "shell/tls_provider.h"
#include "shell/values.h"
#include "shell/windows.h"

namespace shell {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::size_t kNameLimit = 100;

// The application handle that the link and remote callbacks send their events through. It is managed by the
// application and let go at the exit event, so that the callbacks do not keep the application alive.
class EventSender {
 public:
  explicit EventSender(platform::App app) : app_(std::move(app)) {}
  void emit(std::string_view event, platform::Json payload) {
    std::optional<platform::App> app;
    {
      std::lock_guard lock(mu_);
      app = app_;
    }
    if (app) (void)app->emit(event, std::move(payload));  // failures are ignored
  }
  void release() {
    std::lock_guard lock(mu_);
    app_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<platform::App> app_;
};

// One line on standard error, as a failed start writes it.
void fatal_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The data folder, made readable by this user only when it does not exist yet.
void make_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
}

std::string relay_endpoint() {
  const char* value = std::getenv("QEL_RELAY_URL");
  if (value && kit::is_utf8(value)) return value;
  return std::string(remote::kDefaultRelay);
}

// Remote access: the pairing identity, the gateway access and the RemoteState with its relay task. Without an
// identity the program goes on without remote access.
void prepare_remote(platform::App& app, const Services& services, const fs::path& data_dir,
                    std::shared_ptr<const workspace::Workspace> space) {
  auto identity = services.load_identity(data_dir);
  if (!identity) {
    kit::log("remote", "continuing on a phone is unavailable: " + identity.error_text());
    return;
  }
  remote::StatusSink sink = [sender = app.state<EventSender>()](const remote::RemoteStatus& status) {
    sender->emit("remote", status.to_json());
  };
  auto access = std::make_shared<remote::GatewayAccess>(
      [sink] { sink(remote::RemoteStatus{"needs_token", platform::Json::object()}); },
      [space] { return machine_env::machine_environment_json(*space); });
  auto state = std::make_shared<remote::RemoteState>(std::move(*identity), phone_facing_name(services.host_name()),
                                                     relay_endpoint(), data_dir, std::move(access), sink);
  app.manage(state);
  services.spawn_relay(state);
}

struct ContextThread {
  std::function<kit::Result<platform::Context>()> build;
  std::optional<kit::Result<platform::Context>> result;
  std::string fault;
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->fault = e.what();
  } catch (...) {
    job->fault = "an unknown failure";
  }
  return nullptr;
}

}  // namespace

std::string phone_facing_name(std::string_view host_name) {
  std::string_view name = kit::trim(host_name);
  if (name.empty()) return "Qel Orvane";
  return std::string(kit::first_code_points(name, kNameLimit));
}

Services default_services() {
  Services s;
  s.start_update_task = [](const platform::App& app) {
    if (auto updates = app.state<update::Updates>()) updates->start_background_check(app);
  };
  s.locate_state_dir = gateway::locate_state_dir;
  s.load_identity = remote::load_identity;
  s.host_name = machine_env::computer_name;
  s.spawn_relay = [](const std::shared_ptr<remote::RemoteState>& state) {
    return state->start_relay(remote::RelayHooks{{}, remote::phone_starter(state)});
  };
  s.start_browser_install = [](platform::App& app, const fs::path& data_dir) {
    auto supervisor = std::make_shared<browser::Supervisor>();
    app.manage(supervisor);
    supervisor->start_install(data_dir);
  };
  s.start_gateway_thread = [](platform::App app, platform::Window window, fs::path resources) -> kit::Status {
    auto bring_up = app.state<BringUp>();  // the exit waits for the thread's end through it
    if (bring_up) bring_up->begin();
    try {
      std::thread([app = std::move(app), window = std::move(window), resources = std::move(resources),
                   bring_up]() mutable {
        gateway_thread(std::move(app), std::move(window), std::move(resources));
        if (bring_up) bring_up->end();
      }).detach();
    } catch (const std::system_error& e) {
      if (bring_up) bring_up->end();
      return kit::error("the gateway thread could not be started: " + std::string(e.what()));
    }
    return {};
  };
  s.shutdown_browser = [](platform::App& app) {
    if (auto supervisor = app.state<browser::Supervisor>()) supervisor->stop(runtime::timings().browser_download.stop);
  };
  s.stop_gateway = [](const platform::App& app, const fs::path& data_dir, const gateway::Running& running) {
    // Without the resource folder the recorded process cannot be recognised, and so is never ended by force.
    auto resources = app.resource_dir();
    fs::path program = resources ? gateway::gateway_program(*resources) : fs::path();
    gateway::stop(data_dir, running, program);
  };
  s.take_update = [](const platform::App& app) -> std::optional<update::HeldUpdate> {
    auto updates = app.state<update::Updates>();
    if (!updates) return std::nullopt;
    updates->stop(runtime::timings().update.stop);  // a download still running ends here, unheld
    return updates->take_held();
  };
  s.install_update = update::install;
  return s;
}

namespace {

// The websocket address of the supervised browser, started when needed. A coroutine of its own (not a lambda's
// body), so that what it uses lives in its frame.
runtime::Awaitable<kit::Result<std::string>> supervised_browser_url(std::weak_ptr<browser::Supervisor> weak,
                                                              fs::path program, fs::path profile,
                                                              browser::Supervisor::StillAnswers still_answers) {
  auto held = weak.lock();
  if (!held) co_return kit::error(std::string(browser::Supervisor::kShutDown));
  auto endpoint = co_await held->ensure_running(std::move(program), std::move(profile), std::move(still_answers));
  if (!endpoint) co_return endpoint.error();
  co_return endpoint->websocket_url;
}

kit::Status setup_steps(platform::App& app, const Services& services) {
  auto sender = std::make_shared<EventSender>(app);
  app.manage(sender);
  app.manage(std::make_shared<screens::Screens>(
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::timings().shell.min_display)));
  app.manage(std::make_shared<update::Updates>(runtime::runtime().executor()));
  services.start_update_task(app);

  // The shell's values, the workspace and the tools' context: owned by the application from here on.
  std::optional<fs::path> data_folder;
  if (auto data_dir = services.locate_state_dir()) data_folder = *data_dir;
  std::optional<fs::path> settings_folder;
  if (auto settings = app.app_data_dir()) settings_folder = *settings;
  auto values = std::make_shared<Values>(data_folder, settings_folder);
  app.manage(values);
  auto space = std::make_shared<workspace::Workspace>(data_folder);
  app.manage(space);
  auto tools_context = tools::make_context(space);
  app.manage(tools_context);

  if (data_folder) {
    make_private_folder(*data_folder);
    install_tls_provider();
    prepare_remote(app, services, *data_folder, space);
    services.start_browser_install(app, *data_folder);
  }

  // The DevTools client and live pages, reaching the supervised browser through the supervisor that the browser
  // install step made; without one the browser is reported as not installed.
  browser::live::BrowserSource source;
  if (auto supervisor = app.state<browser::Supervisor>()) {
    std::weak_ptr<browser::Supervisor> weak = supervisor;
    source.executable = [](const fs::path& dir) { return browser::binary::program(dir); };
    source.ensure_running = [weak](fs::path program, fs::path profile, browser::Supervisor::StillAnswers still_answers) {
      return supervised_browser_url(weak, std::move(program), std::move(profile), std::move(still_answers));
    };
  }
  // Every new tab gets the automation script and its console and network recorder.
  browser::live::PageSetup page_setup{browser::inject::install_script(), browser::record::recorder};
  auto pages = std::make_shared<browser::live::Browser>(runtime::runtime().executor(), data_folder, std::move(source),
                                              std::move(page_setup));
  app.manage(pages);
  tools_context->browser = pages;  // the `browser` tool drives it

  auto link = std::make_shared<gateway_link::LinkState>(
      [sender] { sender->emit("link://needs-token", nullptr); },
      [sender](bool linked) { sender->emit("link://state", linked); }, std::nullopt, services.link_connector,
      tools_context);
  app.manage(link);

  std::string chosen = appearance::read_chosen_appearance(*values);
  auto window = windows::build_window(app, "main", "index.html?appearance=" + chosen, std::nullopt);
  if (!window) return window.error();

  auto resources = app.resource_dir();
  if (!resources) return kit::error("the application is missing its resources: " + resources.error_text());

  app.manage(std::make_shared<BringUp>());
  return services.start_gateway_thread(app, *window, *resources);
}

}  // namespace

kit::Status setup(platform::App& app, const Services& services) {
  auto status = setup_steps(app, services);
  // A failed setup ends the program without the exit event: the callbacks' handle is let go here instead.
  if (!status) {
    if (auto sender = app.state<EventSender>()) sender->release();
  }
  return status;
}

void on_exit(platform::App& app, platform::RunEvent event, const Services& services) {
  if (event != platform::RunEvent::exit) return;
  // The gateway's bring-up gives up at once: from now on it starts no gateway, and one it has started is recorded
  // by the time it has ended, which the gateway step below waits for.
  auto bring_up = app.state<BringUp>();
  if (bring_up) bring_up->request_stop();
  // The link's tasks (tool calls included) are cancelled and waited for within their limit first, so that no call
  // is still opening tabs or starting a browser while the browser is stopped; a terminal's commands end with their
  // jobs. The relay's tasks go the same way once the browser is stopped, before the gateway is.
  if (auto link = app.state<gateway_link::LinkState>()) link->shutdown(runtime::timings().link.shutdown);
  if (auto pages = app.state<browser::live::Browser>()) pages->stop(runtime::timings().link.shutdown);
  services.shutdown_browser(app);
  if (auto remote = app.state<remote::RemoteState>()) remote->shutdown(runtime::timings().remote.shutdown);
  if (bring_up) (void)bring_up->wait_ended(runtime::timings().gateway.bring_up_end);
  if (auto data_dir = services.locate_state_dir()) {
    if (auto running = gateway::read_running(*data_dir)) {
      services.stop_gateway(app, *data_dir, *running);
      std::error_code ignored;
      fs::remove(*data_dir / "gateway.json", ignored);
    }
  }
  if (auto held = services.take_update(app)) {
    std::string version = held->update.version;
    if (auto installed = services.install_update(app, *held); !installed)
      kit::log("update", "version " + version + " could not be put in place: " + installed.error_text());
  }
  if (auto sender = app.state<EventSender>()) sender->release();
}

void on_page_load(platform::App& app, const platform::Window& window, platform::PageLoad load) {
  auto screens = app.state<screens::Screens>();
  if (!screens) return;  // before setup
  if (load == platform::PageLoad::failed) {
    std::string page = values_of(app)->gateway_origin().value_or("") + "/chat/";
    screens->load_failed(app, window, "This window could not be opened: " + page + " did not load");
    return;
  }
  if (load != platform::PageLoad::finished) return;
  if (window.label() == "main") screens->show_again(window);
  screens->watch_first_frame(app, window);  // a timer on the runtime
}

void on_window_closed(platform::App& app, const platform::Window& window) {
  if (window.label() != "chat") return;
  // A hand-over that has begun (or ended) already goes on by itself: this one then does not start.
  if (auto screens = app.state<screens::Screens>()) screens->start_hand_over(app, window, true);
}

platform::Builder assemble(std::shared_ptr<const Services> services) {
  platform::Builder builder;
  builder.on_page_load(on_page_load)
      .invoke_handler(invoke_handler)
      .on_menu_event(context_menu::on_menu_event_reload)
      .on_window_closed(on_window_closed)
      .plugin(std::make_shared<platform::UpdaterPlugin>())
      .plugin(std::make_shared<platform::StorePlugin>())
      .plugin(std::make_shared<platform::DialogsPlugin>())
      .setup([services](platform::App& app) { return setup(app, *services); });
  return builder;
}

int start(StartOptions options) {
  // Before any thread starts: a file tool writing past `ulimit -f` then fails with its text, not the program.
  kit::ignore_file_size_signal();
  kit::raise_descriptor_limit();
  install_tls_provider();
  std::shared_ptr<const Services> services =
      options.services ? options.services : std::make_shared<const Services>(default_services());
  platform::Builder builder = assemble(services);

  ContextThread job{options.build_context, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int made = pthread_create(&thread, &attr, build_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (made != 0) {
    fatal_line("unable to create thread with 8MiB stack: " + kit::errno_text(made));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::string why = job.result ? job.result->error_text() : job.fault;
    fatal_line("the framework's generated context panicked during its creation: " + why);
    return 101;
  }

  auto app = builder.build(std::move(**job.result), options.make_backend());
  if (!app) {
    fatal_line("the shell could not start: " + app.error_text());
    return 101;
  }
  return app->run([services](platform::App& a, platform::RunEvent e) { on_exit(a, e, *services); });
}

}  // namespace shell

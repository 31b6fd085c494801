#include "shell/machine_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/kit/files.h"
#include "base/kit/random.h"
#include "base/kit/text.h"
#include "base/machine/machine.h"
#include "shared/tools/clock/clock.h"
#include "shared/tools/info/info.h"
#include "shared/workspace/workspace.h"

namespace machine_env {
namespace fs = std::filesystem;

const std::array<std::string_view, 35> kProbeList = {
    "bash", "zsh",  "pwsh",  "powershell", "python3", "python", "node", "deno", "bun",  "ruby", "perl", "php",
    "java", "dotnet", "go",  "cargo",      "git",     "make",   "cmake", "docker", "npm", "pnpm", "yarn", "gradle",
    "mvn",  "rg",   "fd",    "grep",       "sed",     "awk",    "jq",   "curl", "wget", "tar",  "ssh"};

namespace {

bool found_in(const std::vector<std::string>& directories, std::string_view name) {
  return machine::find_program(name, directories, machine::Reach::listed).has_value();
}

}  // namespace

json::Value MachineEnvironment::to_json() const {
  json::Value out = json::Value::object();
  out["os"] = os;
  out["arch"] = arch;
  out["name"] = name;
  out["shell"] = shell;
  out["path_separator"] = path_separator;
  out["case_sensitive_paths"] = case_sensitive_paths;
  out["line_ending"] = line_ending;
  out["home"] = home;
  out["has"] = has;
  out["missing"] = missing;
  return out;
}

std::string MachineEnvironment::to_text() const {
  json::ObjectWriter out;
  out.field("os", os);
  out.field("arch", arch);
  out.field("name", name);
  out.field("shell", shell);
  out.field("path_separator", path_separator);
  out.field("case_sensitive_paths", case_sensitive_paths);
  out.field("line_ending", line_ending);
  out.field("home", home);
  out.field("has", json::Value(has));
  out.field("missing", json::Value(missing));
  return out.finish();
}

std::vector<std::string> probe_tools(const std::vector<std::string>& directories, bool found) {
  std::vector<std::string> out;
  for (std::string_view name : kProbeList)
    if (found_in(directories, name) == found) out.emplace_back(name);
  return out;
}

std::string home() {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return kit::utf8_lossy(value);
  }
  return "";
}

std::string computer_name() { return tools::info::host_name(); }

MachineEnvironment probe_machine() {
  MachineEnvironment m;
  m.os = "linux";
  m.arch = std::string(tools::info::architecture());
  m.name = computer_name();
  m.shell = "/bin/sh";
  m.path_separator = "/";
  m.case_sensitive_paths = true;
  m.line_ending = "\n";
  m.home = home();
  m.has = probe_tools(machine::path_directories(), true);
  m.missing = probe_tools(machine::path_directories(), false);
  return m;
}

std::string read_device_id(const std::optional<fs::path>& dir) {
  if (dir) {
    if (auto text = kit::read_file(*dir / "device.json")) {
      if (auto value = json::parse(*text); value && value->is_object()) {
        auto it = value->find("device_id");
        if (it != value->end() && it->is_string()) {
          std::string_view id = kit::trim(it->get_ref<const std::string&>());
          if (!id.empty()) return std::string(id);
        }
      }
    }
  }
  // A failing random source gives no id rather than a predictable one, and nothing is saved.
  auto made = kit::random_token();
  if (!made) return {};
  std::string id = std::move(*made);
  if (dir) {
    json::Value record = json::Value::object();
    record["device_id"] = id;
    (void)kit::write_atomically(*dir / "device.json", json::write(record));
  }
  return id;
}

json::Value machine_environment_json(const workspace::Workspace& space) {
  json::Value out = json::Value::object();
  out["device_id"] = read_device_id(space.data_folder());
  out["machine"] = probe_machine().to_json();
  if (auto zone = tools::clock::zone_name()) out["timezone"] = *zone;
  if (auto folder = space.chosen_folder()) out["working_folder"] = kit::utf8_lossy(folder->string());
  return out;
}

}  // namespace machine_env

#include "shell/gateway/record.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/kit/files.h"

namespace gateway {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> roaming_base() {
  for (const char* name : {"APPDATA", "XDG_DATA_HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace

kit::Result<fs::path> locate_state_dir() {
  auto base = roaming_base();
  if (!base) return kit::error("this system has no application data directory");
  fs::path folder = *base / "Qel Orvane";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return folder;
  fs::path older = *base / "Brannic Qel";
  if (!fs::exists(fs::symlink_status(older, ec))) return folder;
  fs::rename(older, folder, ec);
  if (ec) return kit::error("cannot move this installation's data to " + folder.string() + ": " + ec.message());
  return folder;
}

std::optional<Running> read_running(const fs::path& data_dir) {
  auto text = kit::read_file(data_dir / "gateway.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  Running running;
  json::Record r(*value, "Running");
  r.required("port", running.port).required("pid", running.pid).optional("started", running.started);
  if (!r.finish()) return std::nullopt;
  return running;
}

kit::Status write_running(const fs::path& data_dir, const Running& running) {
  std::string text = "{\"port\":" + std::to_string(running.port) + ",\"pid\":" + std::to_string(running.pid);
  if (running.started) text += ",\"started\":" + json::quote(*running.started);
  text += "}";
  auto written = kit::write_file(data_dir / "gateway.json", text);
  if (!written) return kit::error("cannot record the gateway: " + written.error_text());
  return {};
}

}  // namespace gateway

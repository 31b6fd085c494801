#include "shared/tools/info/info.h"

#include <unistd.h>

#include <climits>

#include "base/kit/text.h"
#include "base/runtime/timings.h"
#include "shared/tools/skill/runtime.h"

namespace tools::info {

std::string_view architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  if (kit::utf8_lossy(name) != name) return "";
  return std::string(kit::trim(name));
}

boost::asio::awaitable<tools::ToolOutcome> machine_info(tools::Args) {
  json::Value facts = json::Value::object();
  facts["operating_system"] = "linux";
  facts["architecture"] = std::string(architecture());
  facts["name"] = host_name();
  facts["runtimes"] = co_await skill::runtime_report(runtime::timings().info.probe_limit);
  co_return tools::ToolOutcome::success(std::move(facts));
}

}  // namespace tools::info

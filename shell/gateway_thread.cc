#include "shell/gateway_thread.h"

namespace shell {

void gateway_thread(platform::App, platform::Window, std::filesystem::path) {}

}  // namespace shell

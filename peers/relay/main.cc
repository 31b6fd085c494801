// The stand-in relay as a program: `qel_relay_standin [port]` serves on 127.0.0.1 until it is ended. Point the
// desktop at it with QEL_RELAY_URL=ws://127.0.0.1:<port>.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/relay/relay.h"

int main(int argc, char** argv) {
  unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  if (port > 65535) {
    std::fprintf(stderr, "usage: qel_relay_standin [port]\n");
    return 2;
  }
  relay_standin::Relay relay(static_cast<std::uint16_t>(port));
  if (!relay.error().empty()) {
    std::fprintf(stderr, "%s\n", relay.error().c_str());
    return 1;
  }
  std::printf("relay listening on %s\n", relay.url().c_str());
  std::fflush(stdout);
  relay.wait();
  return 0;
}

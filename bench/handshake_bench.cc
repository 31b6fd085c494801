// Handshake and sealed-message figures: full Noise XX handshakes per second (both sides in this process), and
// sealing and opening throughput for 1 KiB and 1 MiB messages, next to the bare ChaCha20-Poly1305 rate on the
// same bytes as the ceiling. Run: build/bench/handshake_bench [seconds per figure, default 1].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "handshake/identity.h"
#include "handshake/noise.h"
#include "handshake/sealed.h"

namespace {

using namespace handshake;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "handshake_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + describe_error(r.error()) + " (" + r.error().detail + ")");
  return std::move(*r);
}

const Bytes kPrologue = {'Q', 'e', 'l', 'P', 'a', 'i', 'r', '/', '1', '.', '0'};

// One full handshake; gives the two transport states (phone, computer).
std::pair<NoiseTransport, NoiseTransport> one_handshake(const Identity& phone, const Identity& computer) {
  auto i = check(NoiseHandshake::start({NoiseRole::Initiator, kPrologue, phone.noise_private(), std::nullopt}), "start");
  auto r = check(NoiseHandshake::start({NoiseRole::Responder, kPrologue, computer.noise_private(), std::nullopt}),
                 "start");
  const Bytes intro(120, 'i');
  check(r.read_message(check(i.write_message({}), "message 1")), "read 1");
  check(i.read_message(check(r.write_message(intro), "message 2")), "read 2");
  check(r.read_message(check(i.write_message(intro), "message 3")), "read 3");
  if (r.remote_static() != phone.noise_public()) die("the responder learnt the wrong key");
  return {check(std::move(i).into_transport(), "split"), check(std::move(r).into_transport(), "split")};
}

void bench_handshakes(double budget) {
  Identity phone = identity_from_seed(check(new_seed(), "seed"));
  Identity computer = identity_from_seed(check(new_seed(), "seed"));
  one_handshake(phone, computer);  // checked once
  long n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < budget) {
    one_handshake(phone, computer);
    ++n;
  }
  double s = seconds_since(t0);
  std::printf("handshakes (XX, both sides, fresh ephemerals): %10.0f per second (%.1f us each)\n", n / s,
              1e6 * s / n);
  // With the introduction's signature and its strict check, as a phone session pays them.
  n = 0;
  t0 = Clock::now();
  while (seconds_since(t0) < budget) {
    one_handshake(phone, computer);
    Signature sig = sign_noise_key(phone);
    if (!verify_key_signature(phone.public_key(), phone.noise_public(), sig)) die("signature did not verify");
    ++n;
  }
  s = seconds_since(t0);
  std::printf("handshakes with introduction sign + verify:      %10.0f per second (%.1f us each)\n", n / s,
              1e6 * s / n);
}

void bench_sealed(std::size_t size, double budget) {
  Identity phone = identity_from_seed(check(new_seed(), "seed"));
  Identity computer = identity_from_seed(check(new_seed(), "seed"));
  auto [pt, ct] = one_handshake(phone, computer);
  SessionCipher sender(std::move(ct)), receiver(std::move(pt));
  Bytes message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 13);

  // Checked once.
  auto frames = check(seal(sender, message), "seal");
  std::optional<Bytes> got;
  for (const auto& f : frames) got = check(open(receiver, f), "open");
  if (!got || *got != message) die("the opened message differs");

  double seal_s = 0, open_s = 0;
  long n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < budget) {
    auto a = Clock::now();
    auto fr = check(seal(sender, message), "seal");
    seal_s += seconds_since(a);
    a = Clock::now();
    for (const auto& f : fr) got = check(open(receiver, f), "open");
    open_s += seconds_since(a);
    ++n;
  }
  if (!got || got->size() != size) die("the opened message differs");
  const double mb = static_cast<double>(size) * n / 1e6;

  // The ceiling: the bare AEAD over the same bytes in parts of the same size.
  CipherState raw(Key{});
  Bytes out(kMaxPartPlaintext + kNoiseTag);
  long m = 0;
  auto t1 = Clock::now();
  while (seconds_since(t1) < budget / 2) {
    for (std::size_t at = 0; at < size || (size == 0 && at == 0); at += kMaxPartData) {
      std::size_t len = std::min(kMaxPartData, size - at) + 1;
      if (!raw.encrypt_into({}, ByteView(message.data() + at, len - 1), out.data())) die("raw encrypt");
      if (size == 0) break;
    }
    ++m;
  }
  const double raw_mbs = static_cast<double>(size) * m / 1e6 / seconds_since(t1);
  std::printf("sealed %-7s  seal %8.1f MB/s   open %8.1f MB/s   (%.0f messages/s; bare AEAD %8.1f MB/s, "
              "seal at %.0f%%, open at %.0f%% of it)\n",
              size >= (1 << 20) ? "1 MiB" : "1 KiB", mb / seal_s, mb / open_s, n / (seal_s + open_s), raw_mbs,
              100.0 * (mb / seal_s) / raw_mbs, 100.0 * (mb / open_s) / raw_mbs);
}

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (budget <= 0) budget = 1.0;
  bench_handshakes(budget);
  bench_sealed(1024, budget);
  bench_sealed(1 << 20, budget);
  return 0;
}

#include "shell/gateway/progress.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/kit/text.h"

namespace gateway {
namespace {

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// An unsigned decimal number after trimming, a leading "+" allowed; 0 when it does not parse.
std::uint64_t read_count(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view s = kit::trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

}  // namespace

Progress progress_of(std::string_view log, const std::filesystem::path& resource_dir) {
  if (contains(log, "http server listening")) return {100, "Ready"};
  std::uint64_t n = 0;
  for (auto at = log.find("OK   "); at != std::string_view::npos; at = log.find("OK   ", at + 5)) ++n;
  if (n > 0) {
    std::uint64_t total = read_count(resource_dir / "migrations.count");
    if (total == 0) total = n;
    float share = static_cast<float>(std::min(n, total)) / static_cast<float>(total);
    float percent = std::clamp(share * 70.0f + 15.0f, 0.0f, 255.0f);
    return {static_cast<std::uint8_t>(percent),
            "Preparing the database (" + std::to_string(n) + " of " + std::to_string(total) + ")"};
  }
  if (contains(log, "goose:") || contains(log, "migrat")) return {12, "Preparing the database"};
  return {8, "Starting the database"};
}

Progress log_progress(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
                      std::uintmax_t from) {
  std::ifstream in(data_dir / "run" / "gateway.log", std::ios::binary);
  if (!in) return {5, "Starting the database"};
  if (from > 0) in.seekg(static_cast<std::streamoff>(from));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !kit::is_utf8(text)) return {5, "Starting the database"};
  return progress_of(text, resource_dir);
}

}  // namespace gateway

#include "shell/gateway/progress.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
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

// The log's bytes from `from` on, at most the last `most` of them; none when it cannot be read.
std::optional<std::string> read_log(const std::filesystem::path& data_dir, std::uintmax_t from,
                                    std::uintmax_t most = UINTMAX_MAX) {
  std::ifstream in(data_dir / "run" / "gateway.log", std::ios::binary);
  if (!in) return std::nullopt;
  if (most != UINTMAX_MAX) {
    in.seekg(0, std::ios::end);
    const auto end = static_cast<std::uintmax_t>(std::max<std::streamoff>(in.tellg(), 0));
    if (end > most) from = std::max(from, end - most);
  }
  in.seekg(static_cast<std::streamoff>(from));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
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
  std::optional<std::string> text = read_log(data_dir, from);
  if (!text || !kit::is_utf8(*text)) return {5, "Starting the database"};
  return progress_of(*text, resource_dir);
}

std::optional<std::string> last_log_line(const std::filesystem::path& data_dir, std::uintmax_t from) {
  std::optional<std::string> text = read_log(data_dir, from, kLastLineRead);
  if (!text) return std::nullopt;
  // Lines from the last one back; a window that begins inside a line gives that line's end.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t brk = rest.rfind('\n');
    const std::size_t start = brk == std::string_view::npos ? 0 : brk + 1;
    const std::string line = kit::utf8_lossy(rest.substr(start));
    if (std::string_view trimmed = kit::trim(line); !trimmed.empty()) {
      static constexpr std::string_view kCut = "\u2026";
      if (trimmed.size() <= kLastLineBytes) return std::string(trimmed);
      return std::string(trimmed.substr(0, kit::char_start_at_or_before(trimmed, kLastLineBytes - kCut.size()))) +
             std::string(kCut);
    }
    rest = rest.substr(0, start == 0 ? 0 : brk);
  }
  return std::nullopt;
}

}  // namespace gateway

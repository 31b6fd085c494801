// The pinned headless browser build: the compiled-in manifest `desktop/browser.json`, the browser's folders in the
// data folder, the program to start, and the install task that fetches a missing build from the browser repository
// (download with its size and SHA-256 checks, unpacking into a staging folder, one rename into place).
// Callers: the Supervisor's install task (browser/supervisor.h), the DevTools client's connection step, tests with
// a manifest and a repository of their own. Thread safety: the free functions share nothing; the compiled-in
// manifest is read once, on first use, and only read afterwards.
//
//   auto program = browser::binary::program(data_dir);   // the fetched build, else the system's headless shell
//   co_await browser::binary::ensure_installed(data_dir, browser::binary::repository(), *browser::binary::manifest());
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/kit/result.h"
#include "base/runtime/task.h"

namespace browser::binary {

// The manifest's key for this platform's archive.
inline constexpr std::string_view kPlatform = "linux64";
// The browser's program inside the browser folder.
inline constexpr std::string_view kProgramName = "chrome-headless-shell";
// The distribution's headless shell: the real binary, not the /usr/bin wrapper (which does not exec it, so the
// process we start would not be the browser).
inline constexpr std::string_view kSystemProgram = "/usr/lib/chromium/chromium-headless-shell";

// One published archive.
struct Archive {
  std::string name;          // its file name in the browser repository
  std::uint64_t bytes = 0;   // its published size
  std::string sha256;        // its published SHA-256 digest, 64 hexadecimal characters
};

// What the program reads from the manifest: the pinned version and the archives by platform key.
struct BrowserManifest {
  std::string chrome;
  std::map<std::string, Archive> archives;
};

// Reads a manifest text: only `chrome` and `archives` (and `name`, `bytes`, `sha256` in each entry) are read, each
// exactly once; every other key is skipped. The JSON reader's text on a fault.
kit::Result<BrowserManifest> read_manifest(std::string_view text);

// The compiled-in manifest, read on the first call; a fault is "desktop/browser.json is not readable, and it is
// compiled in: {}" and every call gives it.
const kit::Result<BrowserManifest>& manifest();

// `data_dir`/browser/<chrome>. Touches no file.
std::filesystem::path browser_folder(const std::filesystem::path& data_dir, const BrowserManifest& m);
// The program in that folder, only when it is a file (links followed); nothing otherwise.
std::optional<std::filesystem::path> executable(const std::filesystem::path& data_dir, const BrowserManifest& m);
// The same for the compiled-in manifest; nothing when it does not read.
std::optional<std::filesystem::path> executable(const std::filesystem::path& data_dir);
// The browser to start: the fetched build when present, else the system's headless shell when installed.
std::optional<std::filesystem::path> program(const std::filesystem::path& data_dir);
// `data_dir`/browser-profile: the browser's own user-data folder, for every version.
std::filesystem::path profile_folder(const std::filesystem::path& data_dir);

// The browser repository: QEL_BROWSER_REPOSITORY when set and valid UTF-8 (even empty), else the update server's
// origin.
std::string repository();
// "{repository without trailing slashes}/browser/{chrome}/{name}".
std::string download_url(std::string_view repository, std::string_view chrome, std::string_view name);

// Makes sure the build of `m` is in `data_dir`, fetching it when missing: the executable's path, or one error
// text. A failed attempt leaves no work folder behind; a browser folder without its program is removed and fetched
// again. `stop` ends a running download early (at exit).
runtime::Awaitable<kit::Result<std::filesystem::path>> fetch(std::filesystem::path data_dir, std::string repository,
                                                        BrowserManifest m, std::stop_token stop = {});

// The install task: when the program is missing, logs "browser: not here yet; fetching {chrome}", fetches, and
// logs "browser: fetched" or "browser: not fetched, and will be tried again next time: {error}". Nothing when
// the program is present. Never fails.
runtime::Awaitable<void> ensure_installed(std::filesystem::path data_dir, std::string repository, BrowserManifest m,
                                     std::stop_token stop = {});

}  // namespace browser::binary

// The supervised headless browser as the shell sees it: the install task that setup starts, and the shutdown
// that the exit sequence waits for. Downloading, launching and supervising the browser join this build with the
// browser tool; until then nothing is installed or supervised.
// Thread safety: both functions may be called from any thread.
#pragma once

#include <filesystem>

namespace browser {

// Starts the install task for the pinned browser in `data_dir`; not awaited, nothing reported back.
void start_ensure_installed(const std::filesystem::path& data_dir);

// Stops the browser this run supervises, within its own bounded time; returns at once when there is none.
// Never fails; blocks the caller until done.
void shutdown();

}  // namespace browser

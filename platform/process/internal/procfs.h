// Reading processes out of /proc: one process's status line, all of them at once, and the executable.
// Used only by the process layer. Thread safety: plain functions, safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace proc::internal {

struct Stat {
  pid_t pid = 0;
  char state = '?';  // R, S, D, T, t, Z, X, ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  unsigned long long start = 0;  // start time, clock ticks since boot; 0 when the line stops before it
};

// Whether `now`, read later, is the process `seen` was read from: the same id and start time. Its parent, group
// and session may have changed meanwhile (a process whose parent ends moves to another parent).
inline bool same_process(const Stat& seen, const Stat& now) { return now.pid == seen.pid && now.start == seen.start; }

// Parses the text of /proc/<pid>/stat (the command name may hold blanks and parentheses).
std::optional<Stat> parse_stat(const std::string& text);
// The status line of `pid`; none when there is no such process.
std::optional<Stat> read_stat(pid_t pid);
// The start time (field 22 of /proc/<pid>/stat: clock ticks since boot) in the text of a status line.
std::optional<unsigned long long> parse_start_time(const std::string& text);
// The start time of `pid`; none when there is no such process.
std::optional<unsigned long long> read_start_time(pid_t pid);
// Every process visible in /proc, in no particular order.
std::vector<Stat> read_all();
// Where /proc/<pid>/exe leads; none when it cannot be read (no such process, a zombie, a kernel thread).
std::optional<std::string> read_exe(pid_t pid);

inline bool is_dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }
inline bool is_stopped(char state) { return state == 'T' || state == 't'; }

}  // namespace proc::internal

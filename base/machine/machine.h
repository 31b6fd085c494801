// The machine's `PATH` directories and the `PATH` handed to the programs the tools start, and the
// lookup of a bare program name in them. Used by the runtime probe, the machine-facts tool, the
// terminal and skill tools and the machine-environment report. Thread safety: free functions that
// read the environment afresh on every call; safe from any thread while nobody changes `PATH`.
//
//   machine::path_directories();          // PATH "/a:/b/:/a" gives "/a", "/b/"
//   machine::search_path();               // "/a:/b/", or none when PATH is not set
//   machine::find_program("python3");     // "/usr/bin/python3", found on PATH
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

// The directories of `path_value` split at every ':', in order, each kept once: an entry is left out
// when a kept entry names the same directory by same_directory(). Every boundary yields an entry, so a
// set but empty value gives one empty entry. No value (PATH not set) gives no entries.
std::vector<std::string> split_path(std::optional<std::string_view> path_value);

// split_path() of this process's `PATH`, read now.
std::vector<std::string> path_directories();

// Whether two entries name the same directory, by their text alone (the file system is not asked):
// runs of '/' count as one, a trailing '/' is ignored, a "." component is ignored except as the first
// component of a relative path; every other component compares exactly. The empty entry equals only
// itself.
bool same_directory(std::string_view a, std::string_view b);

// The `PATH` text for a child process: path_directories() joined with ':'; none when there is no entry
// (the child then inherits this program's environment unchanged).
std::optional<std::string> search_path();

// Where find_program() looks.
enum class Reach {
  // A program this program starts: the listed directories, in order, then the folder of this program's own
  // executable. Empty entries (which would mean the current folder) are skipped: the current folder is never
  // searched.
  child,
  // A program named in the machine report: the listed directories only, an empty or relative entry taken from
  // the current folder.
  listed,
};

// Finds the program `name` (a bare name, no '/'): the first regular, executable file with exactly that name where
// `reach` says. The one lookup of a program on the PATH.
std::optional<std::filesystem::path> find_program(std::string_view name, const std::vector<std::string>& directories,
                                                  Reach reach = Reach::child);
// find_program() in path_directories(), which are also the directories of search_path() handed to the child.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace machine

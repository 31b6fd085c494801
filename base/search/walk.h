// The ignore-aware directory walk under the file tools: lists a folder tree on every processor while the caller
// sees the entries one at a time in one fixed order. Folders are listed and files processed on walker threads;
// `Visitor::visit` runs on the calling thread only, in walk order. Not copyable; one call is one walk.
//
// Walk order: depth first, the root first, the entries of each folder in ascending byte order of their names,
// each folder's contents right after the folder. What is left out, in order of precedence:
//   1. The root is always walked and never left out.
//   2. An entry named `.git` is never given, whatever the rules below say (git never lists one).
//   3. `.ignore` files: of the entry's folder and every folder above it, up to the file system's root; the
//      deepest file with a rule that applies to the entry decides.
//   4. `.gitignore` files, only inside a git work tree (a folder at or above the entry holds `.git`): of the
//      entry's folder and the folders above it up to the work tree's top; the deepest one with a rule decides.
//   5. The work tree's `info/exclude`, then the user's global excludes (see `global_excludes_path`).
//   6. An entry that these leave out is not given (a folder is not entered). One they re-include with `!` is kept
//      even when hidden; otherwise a hidden entry (its name starts with `.`) is not given.
// Symbolic links are given as links and never followed, and a `.gitignore` that is one is not read (git refuses
// it); folders that cannot be read give no entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace search {

enum class EntryType : uint8_t { file, dir, symlink, other };

struct Entry {
  std::string_view path;      // the root as given, `/`, the relative path (the root itself: the root as given)
  std::string_view relative;  // below the root, `/`-separated; empty for the root
  EntryType type;
  int depth;                  // 0 for the root
};

// What `Visitor::process` made of one regular file; `bytes` counts towards the walk's memory budget.
struct Found {
  virtual ~Found() = default;
  virtual size_t bytes() const { return sizeof(Found); }
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Any walker thread, concurrently with other calls: the work for one regular file the rules keep. The result
  // (may be null) reaches `visit` with the file. Must not touch state that `visit` changes.
  virtual std::unique_ptr<Found> process(const Entry& file) = 0;
  // The calling thread, in walk order, for every entry given, the root first. `found` is what `process` made of
  // a regular file, null for other entries. Return false to end the walk.
  virtual bool visit(const Entry& entry, std::unique_ptr<Found> found) = 0;
};

struct WalkOptions {
  unsigned threads = 0;           // walker threads; 0: one per processor; 1: the calling thread does all
  bool process_apart = false;     // each file is processed as a task of its own (costly work such as reading it);
                                  // otherwise it is processed by the thread that lists its folder
  size_t budget = size_t{64} << 20;  // bytes of listings and results held ahead of `visit` before threads wait
};

// Walks `root`; returns when the walk is done or `visit` said stop. Every walker thread has ended on return.
void walk(const std::string& root, const WalkOptions& options, Visitor& visitor);

}  // namespace search

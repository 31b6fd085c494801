// The folder the person chose for the assistant to work in: `Workspace` owns the data folder its record
// `workspace.json` lives in and the cache in front of that record, and holds the bodies of the page's three
// folder commands. One instance is built by start-up and shared by the page commands, the tools' context
// and the machine report; tests build their own. Thread safety: every member may be called from any thread.
// The cache has its own mutex, held only to look at or replace the value, never across file-system work or
// the picker.
//
//   auto space = std::make_shared<workspace::Workspace>(data_folder);
//   if (auto folder = space->chosen_folder()) start_in(*folder);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/kit/result.h"

namespace workspace {

// The title of the folder picker.
inline constexpr std::string_view kPickerTitle = "Choose the folder the assistant may work in";

// What the folder picker handed back.
struct Picked {
  enum class Kind { folder, cancelled, interrupted, not_local };
  Kind kind = Kind::cancelled;
  std::filesystem::path folder;  // for `folder`
  std::string error;             // for `not_local`: the picker's own error text
};

// The answer of `choose_folder`: the chosen folder's text, nothing when the person cancelled, or an error.
using ChoiceAnswer = kit::Result<std::optional<std::string>>;

// A folder picker: opens a picker titled `title` and calls `done` once with what was picked. A picker that
// ends without an outcome answers `interrupted`, or destroys `done` without calling it.
using FolderPicker =
    std::function<void(std::string_view title, std::function<void(Picked)> done)>;

// The chosen folder of one installation, recorded in its data folder.
class Workspace {
 public:
  // `data_folder`: the state directory the record lives in; nothing when the installation has none.
  explicit Workspace(std::optional<std::filesystem::path> data_folder);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // The data folder given at construction.
  const std::optional<std::filesystem::path>& data_folder() const { return data_folder_; }

  // The chosen folder, or nothing. The first call reads `workspace.json` (key `folder`, trimmed, must name
  // an existing directory); the answer is then cached for the rest of the run, a missing or broken record
  // included. Never fails; a record that is there but cannot be used is logged once, with the reason.
  std::optional<std::filesystem::path> chosen_folder() const;

  // The chosen folder's path as text (U+FFFD for what is not valid UTF-8), or nothing: the `chosen_folder`
  // page command.
  std::optional<std::string> chosen_folder_text() const;

  // Puts `folder` in the cache, whatever it held: after the record was written, and by tests that need a
  // chosen folder without a record.
  void set_chosen_folder(std::filesystem::path folder);

  // Empties the cache for the rest of the run (until a new choice).
  void clear_chosen_folder();

  // The checks and the record behind `choose_folder`, once the picker answered: checks the folder, writes
  // `workspace.json` (making the data folder) and sets the cache. A failure leaves the cache alone.
  ChoiceAnswer accept_choice(const Picked& picked);

  // The `forget_folder` page command: removes `workspace.json` (a missing file counts as removed), then
  // empties the cache. A failed removal gives the system's error text and leaves the cache alone. Without a
  // data folder it does nothing and succeeds.
  kit::Status forget_folder();

 private:
  // What reading the record gave: a folder, or why the record there is not used (empty when there is none).
  struct RecordRead {
    std::optional<std::filesystem::path> folder;
    std::string why;
  };
  RecordRead read_record() const;

  const std::optional<std::filesystem::path> data_folder_;
  mutable std::mutex mu_;
  mutable bool loaded_ = false;  // unloaded until the first look, then a folder or nothing for the run
  mutable std::optional<std::filesystem::path> folder_;
};

// The `choose_folder` page command: opens `pick` and calls `reply` exactly once with the answer, on the
// thread that finished the picker (or this one, when the picker fails at once). `reply` does file-system
// work on that thread; callers that must not block it hop threads inside `done`. `space` is kept until then.
void choose_folder(std::shared_ptr<Workspace> space, const FolderPicker& pick,
                   std::function<void(ChoiceAnswer)> reply);

}  // namespace workspace

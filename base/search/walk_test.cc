#include "base/search/walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder with files named by paths; `HOME` and `XDG_CONFIG_HOME` point into it, so the user's
// global excludes are the test's own.
class Tree {
 public:
  Tree() {
    fs::create_directories(root_ + "/home/.config");
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/home/.config").c_str(), 1);
    fs::create_directories(root_ + "/w");
  }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void dir(const std::string& rel) { fs::create_directories(fs::path(root_) / rel); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  tests::TempDir temp_;
  const std::string root_ = temp_.path().string();
};

struct Recorder : search::Visitor {
  std::vector<std::string> seen;  // relative paths, folders with a trailing `/`
  std::vector<std::string> processed;
  size_t stop_after = SIZE_MAX;
  struct Mark : search::Found {
    std::string rel;
  };
  std::unique_ptr<search::Found> process(const search::Entry& e) override {
    auto m = std::make_unique<Mark>();
    m->rel = std::string(e.relative);
    return m;
  }
  bool visit(const search::Entry& e, std::unique_ptr<search::Found> f) override {
    if (e.depth == 0) return true;
    std::string s(e.relative);
    if (e.type == search::EntryType::dir) s += "/";
    if (e.type == search::EntryType::symlink) s += "@";
    seen.push_back(s);
    if (f) processed.push_back(static_cast<Mark&>(*f).rel);
    return seen.size() < stop_after;
  }
};

std::vector<std::string> walk(const std::string& root, search::WalkOptions o = {}) {
  Recorder r;
  search::walk(root, o, r);
  EXPECT_EQ(r.processed.size(), static_cast<size_t>(std::count_if(r.seen.begin(), r.seen.end(), [](auto& s) {
              return !s.ends_with("/") && !s.ends_with("@");
            })));
  return r.seen;
}

using Paths = std::vector<std::string>;

TEST(Walk, GivesEntriesDepthFirstInNameOrder) {
  Tree t;
  for (const char* f : {"w/b.txt", "w/a/z.txt", "w/a/y/x.txt", "w/c", "w/B"}) t.file(f);
  t.dir("w/empty");
  EXPECT_EQ(walk(t.path("w")), (Paths{"B", "a/", "a/y/", "a/y/x.txt", "a/z.txt", "b.txt", "c", "empty/"}));
}

TEST(Walk, HonoursIgnoreFiles) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    Paths expected;
    std::map<std::string, std::string> links = {};  // symbolic link -> its target
  } cases[] = {
      {"gitignore only counts in a git work tree",
       {{"w/.gitignore", "*.log\n"}, {"w/a.log", ""}, {"w/b.txt", ""}},
       {"a.log", "b.txt"}},
      {"gitignore in a work tree",
       {{"w/.git/HEAD", ""}, {"w/.gitignore", "*.log\n"}, {"w/a.log", ""}, {"w/b.txt", ""}},
       {"b.txt"}},
      {".ignore counts everywhere",
       {{"w/.ignore", "*.log\n"}, {"w/a.log", ""}, {"w/b.txt", ""}},
       {"b.txt"}},
      {"nested files add rules and a deeper negation wins",
       {{"w/.git/HEAD", ""},
        {"w/.gitignore", "*.log\n"},
        {"w/sub/.gitignore", "!keep.log\n*.txt\n"},
        {"w/sub/keep.log", ""},
        {"w/sub/drop.log", ""},
        {"w/sub/a.txt", ""},
        {"w/a.txt", ""}},
       {"a.txt", "sub/", "sub/keep.log"}},
      {"folder-only rules leave files of that name",
       {{"w/.ignore", "build/\n"}, {"w/build/x", ""}, {"w/src/build", ""}},
       {"src/", "src/build"}},
      {"an ignored folder is not entered, so a negation inside it cannot bring files back",
       {{"w/.ignore", "gen/\n!gen/keep\n"}, {"w/gen/keep", ""}, {"w/a", ""}},
       {"a"}},
      {"anchored rules apply at the file's own folder",
       {{"w/.ignore", "/top\n"}, {"w/top", ""}, {"w/d/top", ""}},
       {"d/", "d/top"}},
      {"hidden entries are left out unless a rule brings them back",
       {{"w/.hidden/a", ""}, {"w/.env", ""}, {"w/.ignore", "!.env\n"}, {"w/v", ""}},
       {".env", "v"}},
      {".ignore beats .gitignore",
       {{"w/.git/HEAD", ""}, {"w/.gitignore", "*.c\n"}, {"w/.ignore", "!a.c\n"}, {"w/a.c", ""}, {"w/b.c", ""}},
       {"a.c"}},
      {"the work tree's info/exclude",
       {{"w/.git/info/exclude", "secret\n"}, {"w/secret", ""}, {"w/open", ""}},
       {"open"}},
      {"a .git file naming the git folder",
       {{"w/.git", "gitdir: ../store\n"}, {"store/info/exclude", "*.bin\n"}, {"w/a.bin", ""}, {"w/a.c", ""}},
       {"a.c"}},
      {"the user's global excludes",
       {{"home/.config/git/ignore", "*.swp\n"}, {"w/.git/HEAD", ""}, {"w/a.swp", ""}, {"w/a", ""}},
       {"a"}},
      {"global excludes named in the git configuration",
       {{"home/.gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n"},
        {"home/my-excludes", "*.bak\n"},
        {"w/.git/HEAD", ""},
        {"w/a.bak", ""},
        {"w/a", ""}},
       {"a"}},
      {"the git folder is never given, even when rules bring hidden entries back",
       {{"w/.git/HEAD", ""}, {"w/.gitignore", "!.git\n!.git/\n!.*\n"}, {"w/.env", ""}, {"w/a", ""}},
       {".env", ".gitignore", "a"}},
      {"...by .ignore files either",
       {{"w/.git/HEAD", ""}, {"w/.ignore", "!.git\n!.*\n"}, {"w/sub/.git", "gitdir: ../.git\n"}, {"w/sub/a", ""}},
       {".ignore", "sub/", "sub/a"}},
      {"a .gitignore that is a symbolic link is not read",
       {{"w/.git/HEAD", ""}, {"w/rules", "*.log\n"}, {"w/sub/rules", "*.txt\n"}, {"w/a.log", ""}, {"w/sub/b.txt", ""}},
       {"a.log", "rules", "sub/", "sub/b.txt", "sub/rules"},
       {{"w/.gitignore", "rules"}, {"w/sub/.gitignore", "rules"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (const auto& [p, text] : c.files) t.file(p, text);
    for (const auto& [link, target] : c.links) ASSERT_EQ(symlink(target.c_str(), t.path(link).c_str()), 0) << link;
    EXPECT_EQ(walk(t.path("w")), c.expected);
  }
}

// What git itself lists in the work tree `dir`: the files it does not track and does not ignore, by the work
// tree's own ignore files (the user's configuration is the test's: `HOME` points into the temporary folder).
// Sorted by bytes, as the walk gives them; nothing when git cannot be run.
std::optional<Paths> files_git_lists(const std::string& dir) {
  std::string command = "GIT_CONFIG_NOSYSTEM=1 git -C '" + dir + "' ls-files -o --exclude-standard -z";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  if (::pclose(out) != 0) return std::nullopt;
  Paths paths;
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    paths.push_back(text.substr(start, end - start));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The files among walk(root): entries without the marks of folders and links.
Paths files_walked(const std::string& root) {
  Paths files;
  for (const std::string& p : walk(root))
    if (!p.ends_with("/") && !p.ends_with("@")) files.push_back(p);
  std::sort(files.begin(), files.end());
  return files;
}

// The walk leaves out hidden entries that git lists; a path with a component that starts with `.` is hidden.
Paths without_hidden(Paths paths) {
  std::erase_if(paths, [](const std::string& p) { return p.starts_with(".") || p.find("/.") != std::string::npos; });
  return paths;
}

// Lines of a .gitignore, read as git reads them: the walk keeps the files git lists, and no others.
TEST(Walk, ReadsGitignoreLinesAsGitDoes) {
  Tree t;
  if (std::system(("git init -q '" + t.path("w") + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "git cannot be run here";
  const std::string e9 = "caf\xe9.txt", ff = "caf\xff.txt", utf8 = "caf\u00e9.txt";
  for (const std::string& f : Paths{"a.txt", "b.log", "x/in.txt", "d/x", "d/e/x", "sub/keep.log", ".env", ".hid/a",
                               e9, ff, utf8, std::string("x\\"), "7x", "[x", "c.c", "{c,d}.c", "{", "b", "y", "z",
                               "s ", "s", "s\\", "s\\ ", "r", "r\r", "n", "nb", "d/b", "d/e/b", "d/e/f/b", "e].c"})
    t.file("w/" + f);
  const struct {
    const char* name;
    std::string lines;
  } cases[] = {
      {"a lone ! matches nothing", "*.log\n!\n"},
      {"a lone ! after everything was left out", "*\n!\n"},
      {"a lone !/ matches nothing", "*.log\n!/\n"},
      {"a lone / matches nothing", "/\n"},
      {"three stars read as two, at the start", "***/x\n"},
      {"three stars read as two, at the end", "d/***\n"},
      {"a backslash before the trailing slash escapes nothing", "x\\/\n"},
      {"an escaped backslash before the trailing slash", "x\\\\/\n"},
      {"bytes that are not UTF-8 match themselves", "caf\xe9.txt\n"},
      {"...and no other bytes", "caf\xe9*\n"},
      {"...in a class too", "caf[\xe9].txt\n"},
      {"...and bring back only themselves", "*\n!caf\xe9.txt\n"},
      {"a star matches bytes that are not UTF-8", "caf*.txt\n!caf\u00e9*\n"},
      {"a byte-order mark at the start is skipped", "\xEF\xBB\xBF*.log\n"},
      {"...and only there", "x\n\xEF\xBB\xBF*.log\n"},
      {"classes by name", "[[:digit:]]*\n"},
      {"an unknown class name leaves its line out", "*.c\n![[:nope:]]*\n"},
      {"braces are plain characters", "{c,d}.c\n"},
      {"a lone brace keeps its rule", "{\n"},
      {"a reversed range keeps its rule and its first character", "[z-ab]\n"},
      {"an escaped trailing blank stays", "s\\  \n"},
      {"an escaped backslash escapes no blank", "s\\\\ \n"},
      {"only the carriage return before the line feed goes", "r\r\r\n"},
      {"a NUL ends the rule", std::string("n\0b\n", 4)},
      {"a double star before an escaped slash", "d/**\\/b\n"},
      {"a double star right after the plain start", "d**/b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.file("w/.gitignore", c.lines);
    auto listed = files_git_lists(t.path("w"));
    ASSERT_TRUE(listed) << "git ls-files failed";
    EXPECT_EQ(files_walked(t.path("w")), without_hidden(*listed));
  }
}

TEST(Walk, RulesAboveTheRootApply) {
  Tree t;
  t.file("w/.git/HEAD");
  t.file("w/.gitignore", "sub/skip\n/sub/deep/drop\n");
  t.file("w/.ignore", "*.tmp\n");
  for (const char* f : {"w/sub/skip", "w/sub/keep", "w/sub/deep/drop", "w/sub/deep/a.tmp"}) t.file(f);
  EXPECT_EQ(walk(t.path("w/sub")), (Paths{"deep/", "keep"}));
  // Above the work tree's top, .gitignore files no longer count; .ignore files still do.
  t.file(".gitignore", "keep\n");
  t.file(".ignore", "deep\n");
  EXPECT_EQ(walk(t.path("w/sub")), (Paths{"keep"}));
}

TEST(Walk, GivesLinksWithoutFollowingThem) {
  Tree t;
  t.file("w/real/a");
  ASSERT_EQ(symlink("real", t.path("w/link").c_str()), 0);
  ASSERT_EQ(symlink("real/a", t.path("w/file-link").c_str()), 0);
  EXPECT_EQ(walk(t.path("w")), (Paths{"file-link@", "link@", "real/", "real/a"}));
}

TEST(Walk, SameOrderWhateverTheThreadsAndBudget) {
  Tree t;
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 20; ++j) t.file("w/d" + std::to_string(i) + "/e" + std::to_string(j % 4) + "/f" + std::to_string(j));
  t.file("w/.ignore", "f1\n");
  Paths one = walk(t.path("w"), {.threads = 1});
  ASSERT_EQ(one.size(), 30u * (1 + 4 + 19));
  const search::WalkOptions variants[] = {
      {.threads = 8},
      {.threads = 8, .process_apart = true},
      {.threads = 4, .process_apart = true, .budget = 0},  // the calling thread does nearly everything
      {.threads = 3, .budget = 2000},
  };
  for (const auto& o : variants) {
    SCOPED_TRACE(std::to_string(o.threads) + " " + std::to_string(o.process_apart) + " " + std::to_string(o.budget));
    EXPECT_EQ(walk(t.path("w"), o), one);
  }
}

// Files are processed on several threads, whether apart or while their folders are listed.
TEST(Walk, SharesTheWorkBetweenThreads) {
  Tree t;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 10; ++j) t.file("w/d" + std::to_string(i) + "/f" + std::to_string(j));
  // The first thread to process a file holds it until a second thread has processed one, so the test shows that
  // the others take work while one is busy, whatever the machine's speed (on a loaded machine one thread could
  // otherwise finish everything before the others start).
  struct Threads : Recorder {
    std::mutex mu;
    std::condition_variable second_came;
    std::set<std::thread::id> ids;
    std::unique_ptr<search::Found> process(const search::Entry& e) override {
      {
        std::unique_lock lock(mu);
        ids.insert(std::this_thread::get_id());
        if (ids.size() == 1) {
          second_came.wait_for(lock, std::chrono::seconds(60), [&] { return ids.size() > 1; });
        } else {
          second_came.notify_all();
        }
      }
      return Recorder::process(e);
    }
  };
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart);
    Threads r;
    search::walk(t.path("w"), {.threads = 4, .process_apart = apart}, r);
    EXPECT_EQ(r.processed.size(), 200u);
    EXPECT_GT(r.ids.size(), 1u);
  }
}

TEST(Walk, StopsWhenAsked) {
  Tree t;
  for (int i = 0; i < 50; ++i) t.file("w/d/f" + std::to_string(100 + i));
  Recorder r;
  r.stop_after = 3;
  search::walk(t.path("w"), {.threads = 4, .process_apart = true}, r);
  EXPECT_EQ(r.seen, (Paths{"d/", "d/f100", "d/f101"}));
}

TEST(Walk, UnreadableRootGivesOnlyItself) {
  Tree t;
  t.file("w/plain");
  EXPECT_TRUE(walk(t.path("w/plain/under")).empty());
}

}  // namespace

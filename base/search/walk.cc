#include "base/search/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/search/ignore.h"

namespace search {
namespace {

// ---- ignore rules in force in one folder ----------------------------------------------------------------------

struct Level {
  std::shared_ptr<const Level> parent;
  bool above = false;  // a folder above the root
  std::string rel;     // inside the walk: the folder below the root ("" for the root)
  std::string up;      // above the root: the root's path below this folder
  std::optional<IgnoreFile> ignore, gitignore, exclude;
  bool has_git = false;
  bool any_git = false;
};

// The path of `rel` (below the root) as seen from `level`'s folder.
std::string_view seen_from(const Level& level, std::string_view rel, std::string& scratch) {
  if (level.above) {
    if (level.up.empty()) return rel;
    scratch.assign(level.up);
    scratch += '/';
    scratch += rel;
    return scratch;
  }
  if (level.rel.empty()) return rel;
  return rel.substr(level.rel.size() + 1);
}

// Reads the ignore files of folder `dir`; nothing when it has none and no `.git`.
std::shared_ptr<const Level> make_level(std::shared_ptr<const Level> parent, const std::string& dir, bool ignore,
                                        bool gitignore, bool git) {
  auto l = std::make_shared<Level>();
  l->parent = std::move(parent);
  std::string base = dir == "/" ? std::string() : dir;
  if (ignore) l->ignore = IgnoreFile::load(base + "/.ignore");
  if (gitignore) l->gitignore = IgnoreFile::load(base + "/.gitignore", /*follow_link=*/false);
  if (git) {
    l->has_git = true;
    if (auto common = git_common_dir(base + "/.git")) l->exclude = IgnoreFile::load(*common + "/info/exclude");
  }
  l->any_git = l->has_git || (l->parent && l->parent->any_git);
  if (!l->has_git && !l->ignore && !l->gitignore) return l->parent;
  return l;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// ---- the tree being walked ------------------------------------------------------------------------------------

enum : uint8_t { pending = 0, claimed = 1, done = 2 };
constexpr uint32_t kList = UINT32_MAX;

struct Dir;

struct Kid {
  uint32_t off = 0, len = 0;  // name in Dir::names
  EntryType type = EntryType::other;
  std::atomic<uint8_t> state{done};
  std::unique_ptr<Found> found;
  std::shared_ptr<Dir> sub;
};

struct Dir {
  std::string path;
  std::string key;  // position in walk order: the index of each folder on the way down, 4 bytes each
  int depth = 0;
  std::shared_ptr<const Level> rules;
  std::atomic<uint8_t> state{pending};
  std::string names;
  std::unique_ptr<Kid[]> kids;
  uint32_t count = 0;
  size_t bytes = 0;
};

struct Task {
  std::shared_ptr<Dir> dir;
  uint32_t kid;  // kList: list the folder; else process that file
};

int key_byte(const Task& t, size_t i) {
  const std::string& k = t.dir->key;
  if (i < k.size()) return static_cast<unsigned char>(k[i]);
  i -= k.size();
  if (t.kid == kList || i >= 4) return -1;
  return static_cast<int>((t.kid >> (8 * (3 - i))) & 0xFF);
}

// True when `a` comes after `b` in walk order (so the heap's top is the earliest task).
bool later(const Task& a, const Task& b) {
  const std::string& ka = a.dir->key;
  const std::string& kb = b.dir->key;
  size_t common = std::min(ka.size(), kb.size());
  if (int c = std::memcmp(ka.data(), kb.data(), common); c != 0) return c > 0;
  for (size_t i = common;; ++i) {
    int x = key_byte(a, i), y = key_byte(b, i);
    if (x != y) return x > y;
    if (x < 0) return false;
  }
}

void append_key(std::string& key, uint32_t i) {
  for (int s = 24; s >= 0; s -= 8) key += static_cast<char>((i >> s) & 0xFF);
}

class Walk {
 public:
  Walk(const std::string& root, const WalkOptions& o, Visitor& v) : o_(o), visitor_(v) {
    root_ = root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    prefix_ = root_.size() + (root_.ends_with('/') ? 0 : 1);
    if (auto g = global_excludes_path()) global_ = IgnoreFile::load(*g);
  }

  void run() {
    auto root = std::make_shared<Dir>();
    root->path = root_;
    root->rules = outer_levels();
    Entry e{root_, std::string_view(), EntryType::dir, 0};
    if (!visitor_.visit(e, nullptr)) return;

    unsigned n = o_.threads ? o_.threads : std::max(1u, std::thread::hardware_concurrency());
    parallel_ = n > 1;
    threads_ = n;
    if (parallel_) {
      try {
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Out of threads: walk with those that started, or alone (no worker can see the change then).
        if (workers_.empty()) parallel_ = false;
      }
    }
    std::exception_ptr failure;
    try {
      consume(root);
    } catch (...) {
      failure = std::current_exception();  // from the visitor: end the walk cleanly, then pass it on
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      heap_.clear();
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Levels for the folders above the root, outermost first in the chain's tail.
  std::shared_ptr<const Level> outer_levels() {
    char* canon = ::realpath(root_.c_str(), nullptr);
    if (!canon) return nullptr;
    std::string c(canon);
    std::free(canon);
    std::vector<std::string> folders;  // the root's ancestors, outermost first
    for (size_t pos = c.find('/'); pos != std::string::npos && pos < c.size(); pos = c.find('/', pos + 1))
      folders.push_back(pos == 0 ? "/" : c.substr(0, pos));
    if (c == "/") folders.clear();
    std::shared_ptr<const Level> chain;
    for (const std::string& f : folders) {
      std::string base = f == "/" ? std::string() : f;
      bool ig = exists(base + "/.ignore"), gi = exists(base + "/.gitignore"), git = exists(base + "/.git");
      if (!ig && !gi && !git) continue;
      auto l = make_level(chain, f, ig, gi, git);
      if (l != chain) {
        auto m = std::const_pointer_cast<Level>(l);
        m->above = true;
        m->up = c.substr(base.size() + 1);
        chain = l;
      }
    }
    return chain;
  }

  bool keep(const Level* chain, std::string_view rel, std::string_view name, bool is_dir) {
    if (name == ".git") return false;
    thread_local std::string scratch;
    Verdict ig = Verdict::none, gi = Verdict::none, ex = Verdict::none;
    bool any_git = chain && chain->any_git, saw_git = false;
    const Level* repo = nullptr;
    for (const Level* l = chain; l; l = l->parent.get()) {
      bool want_ig = ig == Verdict::none && l->ignore;
      bool want_git = any_git && !saw_git && ((gi == Verdict::none && l->gitignore) ||
                                               (ex == Verdict::none && l->exclude));
      if (want_ig || want_git) {
        std::string_view p = seen_from(*l, rel, scratch);
        if (want_ig) ig = l->ignore->match(p, is_dir);
        if (want_git && gi == Verdict::none && l->gitignore) gi = l->gitignore->match(p, is_dir);
        if (want_git && ex == Verdict::none && l->exclude) ex = l->exclude->match(p, is_dir);
      }
      if (l->has_git && !repo) repo = l;
      saw_git = saw_git || l->has_git;
    }
    Verdict v = ig != Verdict::none ? ig : gi != Verdict::none ? gi : ex;
    if (v == Verdict::none && any_git && global_ && repo) v = global_->match(seen_from(*repo, rel, scratch), is_dir);
    if (v == Verdict::ignore) return false;
    if (v == Verdict::keep) return true;
    return !name.starts_with('.');
  }

  std::string_view rel_of(const std::string& path, int depth) const {
    return depth == 0 ? std::string_view() : std::string_view(path).substr(prefix_);
  }

  void join(std::string& out, const std::string& dir, std::string_view name) const {
    out.assign(dir);
    if (!out.ends_with('/')) out += '/';
    out += name;
  }

  // Lists folder `d`, applies the rules, processes files unless they are processed apart, and queues the rest.
  void list(const std::shared_ptr<Dir>& dp) {
    Dir& d = *dp;
    struct Raw {
      uint32_t off, len;
      EntryType type;
    };
    std::vector<Raw> raw;
    std::string names;
    bool has_ignore = false, has_gitignore = false, has_git = false;
    if (DIR* dir = ::opendir(d.path.c_str())) {
      while (dirent* de = ::readdir(dir)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        EntryType t;
        unsigned char dt = de->d_type;
        if (dt == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(::dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          dt = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
        t = dt == DT_REG ? EntryType::file : dt == DT_DIR ? EntryType::dir : dt == DT_LNK ? EntryType::symlink
                                                                                         : EntryType::other;
        size_t len = std::strlen(n);
        if (n[0] == '.') {
          std::string_view sv(n, len);
          has_ignore |= sv == ".ignore";
          has_gitignore |= sv == ".gitignore";
          has_git |= sv == ".git";
        }
        raw.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(len), t});
        names.append(n, len);
      }
      ::closedir(dir);
    }
    auto rules = d.rules;
    if (has_ignore || has_gitignore || has_git) {
      rules = make_level(rules, d.path, has_ignore, has_gitignore, has_git);
      if (rules != d.rules && !rules->above) {
        auto m = std::const_pointer_cast<Level>(rules);
        m->rel = std::string(rel_of(d.path, d.depth));
      }
    }

    thread_local std::string path;
    std::vector<Raw> kept;
    kept.reserve(raw.size());
    for (const Raw& r : raw) {
      std::string_view name(names.data() + r.off, r.len);
      join(path, d.path, name);
      if (keep(rules.get(), rel_of(path, d.depth + 1), name, r.type == EntryType::dir)) kept.push_back(r);
    }
    std::sort(kept.begin(), kept.end(), [&](const Raw& a, const Raw& b) {
      return std::string_view(names.data() + a.off, a.len) < std::string_view(names.data() + b.off, b.len);
    });

    d.count = static_cast<uint32_t>(kept.size());
    d.kids = std::make_unique<Kid[]>(kept.size());
    std::vector<Task> tasks;
    size_t bytes = sizeof(Dir) + names.size() + kept.size() * sizeof(Kid);
    size_t found_bytes = 0;
    for (uint32_t i = 0; i < d.count; ++i) {
      Kid& k = d.kids[i];
      k.off = kept[i].off;
      k.len = kept[i].len;
      k.type = kept[i].type;
      std::string_view name(names.data() + k.off, k.len);
      if (k.type == EntryType::dir) {
        auto sub = std::make_shared<Dir>();
        join(sub->path, d.path, name);
        sub->key = d.key;
        append_key(sub->key, i);
        sub->depth = d.depth + 1;
        sub->rules = rules;
        bytes += sizeof(Dir) + sub->path.size() + sub->key.size();
        k.sub = sub;
        tasks.push_back({std::move(sub), kList});
      } else if (k.type == EntryType::file) {
        if (o_.process_apart && parallel_) {
          k.state.store(pending, std::memory_order_relaxed);
          tasks.push_back({dp, i});
        } else {
          join(path, d.path, name);
          k.found = visitor_.process(Entry{path, rel_of(path, d.depth + 1), EntryType::file, d.depth + 1});
          if (k.found) found_bytes += k.found->bytes();  // released one by one as they are visited
        }
      }
    }
    bytes += tasks.size() * sizeof(Task);  // waiting in the queue until this folder has been visited
    d.names = std::move(names);
    d.bytes = bytes;
    held_.fetch_add(bytes + found_bytes, std::memory_order_relaxed);
    d.state.store(done, std::memory_order_release);
    d.state.notify_all();
    if (!tasks.empty() && parallel_) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (Task& t : tasks) {
          heap_.push_back(std::move(t));
          std::push_heap(heap_.begin(), heap_.end(), later);
        }
      }
      if (tasks.size() == 1)
        cv_.notify_one();
      else
        cv_.notify_all();
    }
  }

  void process(Dir& d, uint32_t i) {
    Kid& k = d.kids[i];
    thread_local std::string path;
    join(path, d.path, std::string_view(d.names.data() + k.off, k.len));
    k.found = visitor_.process(Entry{path, rel_of(path, d.depth + 1), EntryType::file, d.depth + 1});
    if (k.found) held_.fetch_add(k.found->bytes(), std::memory_order_relaxed);
    k.state.store(done, std::memory_order_release);
    k.state.notify_all();
  }

  static bool claim(std::atomic<uint8_t>& s) {
    uint8_t expected = pending;
    return s.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel);
  }

  static void await(std::atomic<uint8_t>& s) {
    for (uint8_t v = s.load(std::memory_order_acquire); v != done; v = s.load(std::memory_order_acquire))
      s.wait(v, std::memory_order_acquire);
  }

  void work() {
    std::vector<Task> batch;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          return stop_ || (!heap_.empty() && held_.load(std::memory_order_relaxed) <= o_.budget);
        });
        if (stop_) return;
        // Take a few of the earliest tasks at once when there is plenty, to keep the lock quiet.
        size_t take = std::clamp<size_t>(heap_.size() / (4 * threads_), 1, 8);
        for (size_t i = 0; i < take; ++i) {
          std::pop_heap(heap_.begin(), heap_.end(), later);
          batch.push_back(std::move(heap_.back()));
          heap_.pop_back();
        }
      }
      for (Task& t : batch) {
        if (t.kid == kList) {
          if (claim(t.dir->state)) list(t.dir);
        } else if (claim(t.dir->kids[t.kid].state)) {
          process(*t.dir, t.kid);
        }
      }
      batch.clear();
    }
  }

  void release(size_t bytes) {
    size_t before = held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (before > o_.budget && before - bytes <= o_.budget && parallel_) {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    }
  }

  void ensure_listed(const std::shared_ptr<Dir>& d) {
    if (claim(d->state))
      list(d);
    else
      await(d->state);
  }

  void consume(std::shared_ptr<Dir> root) {
    ensure_listed(root);
    std::vector<std::pair<std::shared_ptr<Dir>, uint32_t>> stack;
    stack.emplace_back(std::move(root), 0);
    std::string path;
    while (!stack.empty()) {
      auto& [dp, next] = stack.back();
      Dir& d = *dp;
      if (next == d.count) {
        release(d.bytes);
        stack.pop_back();
        continue;
      }
      uint32_t i = next++;
      Kid& k = d.kids[i];
      if (k.type == EntryType::file) {
        if (claim(k.state))
          process(d, i);
        else
          await(k.state);
      }
      std::unique_ptr<Found> found = std::move(k.found);
      if (found) release(found->bytes());
      std::shared_ptr<Dir> sub = std::move(k.sub);
      join(path, d.path, std::string_view(d.names.data() + k.off, k.len));
      Entry e{path, rel_of(path, d.depth + 1), k.type, d.depth + 1};
      if (!visitor_.visit(e, std::move(found))) return;
      if (sub) {
        ensure_listed(sub);
        stack.emplace_back(std::move(sub), 0);
      }
    }
  }

  WalkOptions o_;
  Visitor& visitor_;
  std::string root_;
  size_t prefix_ = 0;
  std::optional<IgnoreFile> global_;
  bool parallel_ = false;
  size_t threads_ = 1;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> heap_;
  bool stop_ = false;
  std::atomic<size_t> held_{0};
};

}  // namespace

void walk(const std::string& root, const WalkOptions& options, Visitor& visitor) {
  Walk(root, options, visitor).run();
}

}  // namespace search

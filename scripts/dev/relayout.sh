#!/usr/bin/env bash
# Re-lays the source tree so that the folder tree shows the floors and every namespace can be found from its path:
#   - the foundations (kit, json, runtime, net, machine, search) move from shared/ to base/;
#   - test-only helpers move to their module's testing/ folder, in the namespace <module>::testing;
#   - the browser module's namespaces nest in `browser` (browser::live, browser::cdp, browser::page, ...), the saved
#     sign-ins become browser::signin, the browser tool's rules header browser::rules;
#   - files whose namespace is another file's take that file's name as a prefix (attach -> live_browser,
#     evaluate -> page_evaluate, unpack -> binary_unpack, endpoint -> supervise_endpoint, events -> gateway_events);
#   - the phone request path's remote::peer becomes the module's own namespace, remote;
#   - the runtime's namespace `rt` becomes `runtime`, the net module's `qnet` becomes `net` (and the Asio aliases
#     that were called `net` become `asio`).
# Run it at the top of a clean checkout: every move is a `git mv`, every rename a substitution on names over the
# tracked files. It stops at the first thing it expects and does not find.
set -euo pipefail

die() { echo "relayout: $*" >&2; exit 1; }
[ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ] && [ -f shared/CMakeLists.txt ] ||
  die "run at the top of a checkout"
[ -z "$(git status --porcelain --untracked-files=no)" ] || die "the checkout has uncommitted changes"
[ ! -e base ] || die "base/ exists already (has the layout been applied?)"

self=scripts/dev/relayout.sh

# ---------------------------------------------------------------------------------------------------------------
# 1. Moves. Each pair is "old new". The test helpers move first: the runtime's is inside a foundation that moves.
file_moves=(
  "shared/runtime/testing.h shared/runtime/testing/runtime_fixture.h"
  "shared/browser/internal/test_archive.h shared/browser/testing/test_archive.h"
  "shared/browser/internal/test_listener.h shared/browser/testing/test_listener.h"
  "shared/link/internal/test_gateway.h shared/link/testing/test_gateway.h"
  "shared/link/internal/fake_websocket.h shared/link/testing/fake_websocket.h"
  "shared/tools/files/internal/test_folder.h shared/tools/files/testing/test_folder.h"
  "shared/remote/standin_fixture.h shared/remote/testing/standin_fixture.h"
)
# The foundations: whole folders.
moves=(
  "shared/kit base/kit"
  "shared/json base/json"
  "shared/runtime base/runtime"
  "shared/net base/net"
  "shared/machine base/machine"
  "shared/search base/search"
)
# Files renamed after the namespace they hold (stem pairs, with their .h, .cc and _test.cc).
renames=(
  "shared/browser/attach shared/browser/live_browser"
  "shared/browser/evaluate shared/browser/page_evaluate"
  "shared/browser/unpack shared/browser/binary_unpack"
  "shared/browser/endpoint shared/browser/supervise_endpoint"
  "shared/remote/events shared/remote/gateway_events"
)

path_pairs=()  # every "old new" path, for the text substitution below
move() {
  local from=$1 to=$2
  [ -e "$from" ] || die "missing $from"
  [ ! -e "$to" ] || die "$to exists already"
  mkdir -p "$(dirname "$to")"
  git mv "$from" "$to"
  path_pairs+=("$from $to")
}

for pair in "${file_moves[@]}"; do move $pair; done
for pair in "${moves[@]}"; do move $pair; done
for pair in "${renames[@]}"; do
  read -r from to <<<"$pair"
  [ -f "$from.h" ] || die "missing $from.h"
  for suffix in .h .cc _test.cc; do
    if [ -f "$from$suffix" ]; then move "$from$suffix" "$to$suffix"; fi
  done
done
# Folders the moves emptied.
for dir in shared/browser/internal shared/link/internal; do
  [ -d "$dir" ] && [ -z "$(git ls-files "$dir")" ] && rm -rf "$dir"
done

# ---------------------------------------------------------------------------------------------------------------
# 2. CMake: the foundations get their own top-level folder.
foundations=(kit runtime json net machine search)
{
  echo "# The foundations: what the program's modules are built on, one folder each, none of them a feature."
  for m in "${foundations[@]}"; do
    grep -qx "add_subdirectory($m)" shared/CMakeLists.txt || die "shared/CMakeLists.txt lacks add_subdirectory($m)"
    echo "add_subdirectory($m)"
  done
} >base/CMakeLists.txt
for m in "${foundations[@]}"; do
  perl -ni -e "print unless /^add_subdirectory\($m\)\s*\$/" shared/CMakeLists.txt
done
grep -qx 'add_subdirectory(shared)' CMakeLists.txt || die "CMakeLists.txt lacks add_subdirectory(shared)"
perl -pi -e 's/^add_subdirectory\(shared\)$/add_subdirectory(base)\nadd_subdirectory(shared)/' CMakeLists.txt
git add base/CMakeLists.txt

# ---------------------------------------------------------------------------------------------------------------
# 3. Text substitutions over every tracked text file (this script excepted).
mapfile -t files < <(git ls-files -z | tr '\0' '\n' | grep -v -e '^node_modules/' -e '^package-lock.json$' \
  -e "^$self\$" | while read -r f; do [ -f "$f" ] && grep -Iq . "$f" && echo "$f"; done)

# The names that must be found before anything is renamed (a newer tree that lost one needs this script revised).
expect() { # expect PATTERN FILE...
  local pattern=$1; shift
  grep -qP -- "$pattern" "$@" || die "expected /$pattern/ in $*"
}
expect '^namespace live \{' shared/browser/live.h shared/browser/live_browser.h shared/browser/state_folder.h
expect '^namespace live \{' shared/tools/context.h
expect '^namespace session \{' shared/browser/signin.h
expect '^namespace tools::browser \{' shared/browser/rules.h
expect '^namespace browser_testing \{' shared/browser/testing/real_browser.h
expect '^namespace (cdp|page|inject|input|keys|record) \{' shared/browser/cdp.h shared/browser/page.h \
  shared/browser/inject.h shared/browser/input.h shared/browser/keys.h shared/browser/record.h
expect '^namespace remote::peer \{' shared/remote/session.h shared/remote/writer.h shared/remote/dispatch.h
expect '^namespace gateway_link::internal \{' shared/link/testing/fake_websocket.h
expect '^namespace files \{' shared/tools/files/testing/test_folder.h
expect '^namespace qnet \{' base/net/websocket.h
expect '^namespace rt \{' base/runtime/task.h

# What the link's fake websocket declares: its users named it internal::X, and now name it testing::X.
RELAYOUT_FAKE_NAMES=$(grep -oP '^(?:enum class|class|struct) \K\w+|^inline [^(=]*?\b\K\w+(?=\()' \
  shared/link/testing/fake_websocket.h | sort -u | paste -sd'|')
[ -n "$RELAYOUT_FAKE_NAMES" ] || die "found no names in shared/link/testing/fake_websocket.h"
export RELAYOUT_PATHS RELAYOUT_FAKE_NAMES
RELAYOUT_PATHS=$(printf '%s\n' "${path_pairs[@]}")

printf '%s\0' "${files[@]}" | xargs -0 perl -pi -e '
BEGIN {
  # Path substitutions, longest first so that a file inside a moved folder takes its own pair.
  for (split /\n/, $ENV{RELAYOUT_PATHS}) {
    my ($from, $to) = split / /;
    die "relayout: an empty path pair\n" unless length $from && length $to;
    push @paths, [$from, $to];
    # The module-relative form comments use ("browser/attach.h") for renamed files below shared/.
    if ($from =~ m{^shared/(.+\.\w+)$}) {
      my $short = $1;
      push @paths, [$short, $to =~ s{^shared/}{}r];
    }
  }
  $fake = qr/(?:$ENV{RELAYOUT_FAKE_NAMES})/;
  @paths = sort { length($b->[0]) <=> length($a->[0]) } @paths;
  $gtest = qr/(?:Test|TestWithParam|WithParamInterface|Message|Values|ValuesIn|Bool|Combine|TestParamInfo|
               HasSubstr|ElementsAre|UnorderedElementsAre|StartsWith|EndsWith|Eq|Ne|Not|AllOf|AnyOf|Contains|
               AssertionResult|AssertionSuccess|AssertionFailure|TempDir|UnitTest|Environment|Return|Invoke|_|
               PrintToString|Matcher|Property|Field|SizeIs|IsEmpty|Pointee|Optional|Gt|Lt|Ge|Le|Each|
               MatchesRegex|ContainsRegex|StrEq|Types|TestInfo|Range|internal)\b/x;
}
my $f = $ARGV;
my $code = $f =~ /\.(h|cc|inc|in|mjs|md)$/;
my $in_browser = $f =~ m{^shared/browser/};
my $in_tools = $f =~ m{^shared/tools/};
my $in_remote = $f =~ m{^shared/remote/};
my $in_files = $f =~ m{^shared/tools/files/};

# Paths: includes, CMake paths, comments and documents.
for my $p (@paths) {
  my ($from, $to) = @$p;
  s{(?<![\w./-])\Q$from\E(?![\w.-])}{$to}g;
}
# Renamed sources in their own folder'"'"'s CMake lists.
if ($f =~ m{^shared/browser/[^/]+\.(txt|cmake)$}) {
  s{(?<![\w/.-])(attach|evaluate|unpack|endpoint)(\.cc|_test\.cc)}{
    {attach => "live_browser", evaluate => "page_evaluate", unpack => "binary_unpack",
     endpoint => "supervise_endpoint"}->{$1} . $2}ge;
}
if ($f =~ m{^shared/remote/[^/]+\.txt$}) {
  s{(?<![\w/.-])events(\.cc|_test\.cc)}{gateway_events$1}g;
}
# The test executables are named after their folder.
s{\bqel_tests_shared_(kit|json|runtime|net|machine|search)\b}{qel_tests_base_$1}g;

next unless $code;

# Asio aliases called `net` become `asio`, so that `net` can name the net module.
s{\bnamespace net = boost::asio;}{namespace asio = boost::asio;}g;
# (net::ERR_… is error text from the browser, not a name.)
s{(?<![\w:])net::(?!ERR_)}{asio::}g;
s{\bqnet\b}{net}g;

# The runtime: rt -> runtime.
s{(?<![\w])rt(?=::)}{runtime}g;
s{\bnamespace rt\b}{namespace runtime}g;

# The browser module.
if ($f eq "shared/browser/state_folder.h") {
  s{\bnamespace live\b}{namespace browser}g;
}
if ($f =~ m{^shared/browser/rules(_test)?\.(h|cc)$}) {
  s{\bnamespace tools::browser\b}{namespace browser::rules}g;
}
my $bq = $in_tools ? "::browser::" : "browser::";
s{(?<![\w:])live::StateFolder\b}{${bq}StateFolder}g;
s{\btools::browser::(level_rank|level_admits|click_modifiers)\b}{${bq}rules::$1}g;
s{\bnamespace (live|cdp|page|inject|input|keys|record)\b}{namespace browser::$1}g unless $in_remote;
s{\bnamespace session\b}{namespace browser::signin}g if $in_browser;
s{\bnamespace browser_testing\b}{namespace browser::testing}g;
s{(?<![\w:])browser_testing::}{${bq}testing::}g;
s{(?<![\w:])::(cdp|page|inject|input|keys|record|live)::}{::browser::$1::}g unless $in_remote;
if ($in_browser) {
  s{(?<![\w:])session::}{signin::}g;
} else {
  s{(?<![\w:])(cdp|page|inject|input|keys|record)::}{$bq$1::}g;
  s{(?<![\w:])live::}{${bq}live::}g unless $in_remote;
  s{(?<![\w:])session::}{${bq}signin::}g if $in_tools;
}

# The phone request path: remote::peer is the remote module itself.
s{\bnamespace remote::peer\b}{namespace remote}g;
s{\bremote::peer::}{remote::}g;
s{(?<![\w:])peer::}{remote::}g if $in_remote;

# Test helpers in testing/: <module>::testing.
if ($f eq "shared/link/testing/fake_websocket.h") {
  s{\bnamespace gateway_link::internal\b}{namespace gateway_link::testing}g;
}
s{\b(gateway_link::)?internal::($fake)\b}{($1 // "") . "testing::$2"}ge;
if ($f eq "shared/tools/files/testing/test_folder.h") {
  s{\bnamespace files\b}{namespace files::testing}g;
} elsif ($in_files) {
  s{(?<![\w:])(TestFolder|FileToolsTest)\b}{testing::$1}g;
}
# GoogleTest by its full name where a module testing namespace now hides it.
if ($in_browser || $in_files) {
  s{(?<![\w:])testing::(?=$gtest)}{::testing::}g;
}
'

# ---------------------------------------------------------------------------------------------------------------
# 4. Checks: the old names are gone, and no production source includes a stand-in or a test helper.
left=$(git grep -nP '(?<![\w:])(qnet|rt|browser_testing|remote::peer)::|^namespace (live|cdp|page|inject|input|keys|record|session|rt|qnet) ' \
  -- '*.h' '*.cc' ':!'"$self" || true)
[ -z "$left" ] || die "old names left:"$'\n'"$left"
bad=$(git grep -nE '#include "(peers/|[^"]*/testing/)' -- shared base shell platform handshake desktop \
  | grep -vE '^[^:]*(_test\.cc|/testing/[^:]*):' || true)
[ -z "$bad" ] || die "production sources include test helpers or stand-ins:"$'\n'"$bad"
echo "relayout: done"

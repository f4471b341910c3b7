#!/usr/bin/env bash
# `package init` in a real terminal: the built jex-package runs in a tmux pane with the stand-in
# tools first on PATH; each case answers the questions with send-keys once their prompt is on the
# screen and then checks the screen and the files the dialogue wrote. Cases: a local directory of
# manifests (with a refused name first), a Git repository made here with Debian's git as the
# source, a re-run taking every default, Ctrl-C at a question, and the checked answers of
# `repository release`.
#
#   init_terminal_test.sh BIN_DIR TOOLS_BIN_DIR
set -euo pipefail

bin="$(cd "$1" && pwd)"
tools="$(cd "$2" && pwd)"
command -v tmux >/dev/null || { echo "FAIL: tmux is not installed (scripts/setup)"; exit 1; }
command -v git >/dev/null || { echo "FAIL: git is not installed (scripts/setup)"; exit 1; }
[ -x "$bin/jex-package" ] || { echo "FAIL: $bin/jex-package is not built"; exit 1; }
[ -x "$tools/tolvan" ] || { echo "FAIL: $tools/tolvan is not built"; exit 1; }

work="$(mktemp -d)"
# Every case gets a tmux server of its own.
sock=""
sessions=0
t() { tmux -S "$sock" -f /dev/null "$@"; }
cleanup() {
  local s
  for s in "$work"/tmux*.sock; do
    [ -S "$s" ] && tmux -S "$s" kill-server 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"

failures=0
screen=""
case_name=""

fail() {
  echo "FAIL [$case_name] $1"
  printf '%s\n' "$screen" | sed '/^$/d' | tail -40
  failures=$((failures + 1))
}

# Starts `jex-package init` (or the command words $2) in directory $1 in a fresh terminal; the
# pane stays open after it ends and shows "EXIT=<status>".
start() {
  local dir="$1" command="${2:-init}"
  [ -n "$sock" ] && t kill-server 2>/dev/null || true
  sessions=$((sessions + 1))
  sock="$work/tmux$sessions.sock"
  t new-session -d -x 200 -y 50 -c "$dir" \
    "env -i HOME=$work/home PATH=$tools:$bin:/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 \
     STANDIN_REGISTRY_DIR=$work/registry \
     bash -c 'trap : INT; jex-package $command; s=\$?; echo; echo EXIT=\$s; sleep 600'"
}

# Waits (up to 20 s) until a line of the whole pane history matches the extended regular
# expression $1.
wait_for() {
  local pattern="$1" i
  for ((i = 0; i < 200; i++)); do
    screen="$(t capture-pane -p -S - -E - 2>/dev/null || true)"
    if grep -Eq -- "$pattern" <<<"$screen"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# answer PROMPT_PATTERN TEXT: waits for the prompt, types TEXT and presses Enter (TEXT "" only
# presses Enter).
answer() {
  local pattern="$1" text="$2"
  if ! wait_for "$pattern"; then
    fail "no prompt matching /$pattern/"
    return 1
  fi
  [ -n "$text" ] && t send-keys -l -- "$text"
  t send-keys Enter
}

expect_screen() {
  local pattern="$1"
  grep -Eq -- "$pattern" <<<"$screen" || fail "no line matches /$pattern/"
}

absent_screen() {
  local pattern="$1"
  if grep -Eq -- "$pattern" <<<"$screen"; then fail "a line matches /$pattern/"; fi
}

# expect_file PATH: standard input is the file's expected content, byte for byte.
expect_file() {
  local path="$1"
  cat >"$work/want"
  if [ ! -f "$path" ]; then
    fail "$path was not written"
  elif ! cmp -s "$work/want" "$path"; then
    fail "$path differs: $(diff "$work/want" "$path" || true)"
  fi
}

finish() {
  if wait_for '^EXIT=[0-9]+$'; then
    :
  else
    fail "the command did not end"
  fi
}

build_after_name='apiVersion: trisk.ostrim.dev/v1alpha1
kind: PackageBuild
metadata:
  creationTimestamp: null
spec:
  template:
    spec: {}'

# --- a local directory of manifests, with a refused name first
case_name="local directory"
dir="$work/local"
mkdir -p "$dir"
start "$dir"
answer 'Enter the package reference name \(samplepackage\.corp\.com\): ?$' 'web.corp'
wait_for '^Failed validation: Invalid name: web\.corp should be a fully qualified name with at least three segments separated by dots$' ||
  fail "no validation message"
answer 'Enter the package reference name \(samplepackage\.corp\.com\): ?$' 'web.corp.com'
answer '^> Enter source \(1\): ?$' ''
answer '^> Enter the paths which contain Kubernetes manifests: ?$' 'config, values.yml'
finish
expect_screen '^1: Local Directory$'
expect_screen '^5: Helm Chart from Git Repository$'
expect_screen '^Successfully updated package-resources\.yml$'
expect_screen '^EXIT=0$'
[ -e "$dir/tolvan.yml" ] && fail "tolvan.yml was written for a local directory"
expect_file "$dir/package-build.yml" <<'YAML'
apiVersion: trisk.ostrim.dev/v1alpha1
kind: PackageBuild
metadata:
  creationTimestamp: null
  name: web.corp.com
spec:
  template:
    spec:
      app:
        spec:
          deploy:
          - plon: {}
          template:
          - zub:
              paths:
              - config
              - values.yml
          - brek: {}
      export:
      - includePaths:
        - config
        - values.yml
YAML
[ "$failures" -eq 0 ] && echo "ok   [$case_name]"

# --- a Git repository made here as the source
case_name="git repository"
before=$failures
repo="$work/repo"
mkdir -p "$repo/config"
printf 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web\n' >"$repo/config/app.yml"
printf '# web\n' >"$repo/README.md"
git -C "$repo" init --quiet -b main
git -C "$repo" add .
git -C "$repo" -c user.name=Tester -c user.email=tester@corp.com commit --quiet -m manifests
dir="$work/git"
mkdir -p "$dir"
start "$dir"
answer 'Enter the package reference name \(samplepackage\.corp\.com\): ?$' 'web.corp.com'
answer '^> Enter source \(1\): ?$' '4'
answer '^> Enter Git URL: ?$' "$repo"
answer '^> Enter Git Reference \(origin/main\): ?$' ''
answer '^> Enter the paths which contain Kubernetes manifests \(\*\): ?$' 'config/*'
finish
expect_screen '^Printing tolvan\.yml$'
expect_screen '^ +\| \$ tolvan sync -f tolvan\.yml$'
expect_screen '^EXIT=0$'
expect_file "$dir/tolvan.yml" <<YAML
apiVersion: tolvan.r7mq.io/v1alpha1
directories:
- contents:
  - git:
      ref: origin/main
      url: $repo
    includePaths:
    - config/*
    path: .
  path: upstream
kind: Config
minimumRequiredVersion: ""
YAML
cmp -s "$repo/config/app.yml" "$dir/upstream/config/app.yml" || fail "upstream/config/app.yml not fetched"
[ -e "$dir/upstream/README.md" ] && fail "upstream/README.md was fetched though not included"
grep -Fqx '              - upstream' "$dir/package-build.yml" || fail "zub does not read upstream"
cp "$dir/package-build.yml" "$work/build.before"
cp "$dir/package-resources.yml" "$work/resources.before"
cp "$dir/tolvan.yml" "$work/tolvan.before"
[ "$failures" -eq "$before" ] && echo "ok   [$case_name]"

# --- the same directory again, every default taken
case_name="re-run with defaults"
before=$failures
start "$dir"
answer 'Enter the package reference name \(web\.corp\.com\): ?$' ''
answer '^> Enter source \(4\): ?$' ''
answer "^> Enter Git URL \\($repo\\): ?\$" ''
answer '^> Enter Git Reference \(origin/main\): ?$' ''
answer '^> Enter the paths which contain Kubernetes manifests \(config/\*\): ?$' ''
finish
expect_screen '^EXIT=0$'
absent_screen 'Found different AppSpec'
for f in build resources tolvan; do
  case $f in build) name=package-build.yml ;; resources) name=package-resources.yml ;; tolvan) name=tolvan.yml ;; esac
  cmp -s "$work/$f.before" "$dir/$name" || fail "$name changed: $(diff "$work/$f.before" "$dir/$name" || true)"
done
[ "$failures" -eq "$before" ] && echo "ok   [$case_name]"

# --- Ctrl-C at a question ends the command; what was saved stays whole
case_name="ctrl-c"
before=$failures
dir="$work/interrupted"
mkdir -p "$dir"
start "$dir"
answer 'Enter the package reference name \(samplepackage\.corp\.com\): ?$' 'web.corp.com'
answer '^> Enter source \(1\): ?$' '4'
answer '^> Enter Git URL: ?$' 'https://git.corp.com/web.git'
wait_for '^> Enter Git Reference \(origin/main\): ?$' || fail "no reference question"
t send-keys -l -- 'origin/rel'
t send-keys C-c
finish
expect_screen '^EXIT=130$'
expect_file "$dir/tolvan.yml" <<'YAML'
apiVersion: tolvan.r7mq.io/v1alpha1
directories:
- contents:
  - git:
      url: https://git.corp.com/web.git
    path: .
  path: upstream
kind: Config
minimumRequiredVersion: ""
YAML
expect_file "$dir/package-build.yml" <<<"$build_after_name"
grep -Fqx '  refName: web.corp.com' "$dir/package-resources.yml" || fail "package-resources.yml lost the name"
leftovers="$(find "$dir" -name '.*' -type f)"
[ -n "$leftovers" ] && fail "temporary files left: $leftovers"
[ "$failures" -eq "$before" ] && echo "ok   [$case_name]"

# --- repository release: the answers that become the repository's name and the bundle's
# reference are trimmed and checked, and a refused one is asked again
case_name="repository release answers"
before=$failures
dir="$work/repository"
mkdir -p "$dir/packages" "$work/registry"
printf 'apiVersion: data.packaging.ostrim.dev/v1alpha1\nkind: Package\nmetadata:\n  name: web.corp.com.1.0.0\nspec:\n  refName: web.corp.com\n  version: 1.0.0\n' \
  >"$dir/packages/web.yml"
start "$dir" "repository release --version 1.0.0"
name_prompt='^> Enter the package repository name \(sample-repo\.corp\.example\.com\): ?$'
answer "$name_prompt" ' Aud_Repo '
wait_for "^Failed validation: Invalid package repository name 'Aud_Repo': a lowercase RFC 1123 subdomain must consist of" ||
  fail "no validation message for the name"
answer "$name_prompt" '  audrepo.corp.com  '
answer '^> Enter the registry url: ?$' ''
wait_for '^Failed validation: Registry URL cannot be empty$' || fail "no validation message for the registry"
answer '^> Enter the registry url: ?$' ' registry.local/team/repo '
finish
expect_screen '^Successfully created package-repository\.yml$'
expect_screen '^EXIT=0$'
grep -Fqx '  name: audrepo.corp.com' "$dir/pkgrepo-build.yml" || fail "pkgrepo-build.yml: $(cat "$dir/pkgrepo-build.yml")"
grep -Fqx '      image: registry.local/team/repo' "$dir/pkgrepo-build.yml" || fail "pkgrepo-build.yml: $(cat "$dir/pkgrepo-build.yml")"
grep -Fqx '  name: audrepo.corp.com' "$dir/package-repository.yml" ||
  fail "package-repository.yml: $(cat "$dir/package-repository.yml")"
[ "$failures" -eq "$before" ] && echo "ok   [$case_name]"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"

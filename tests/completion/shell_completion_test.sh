#!/usr/bin/env bash
# Shell completion of the shipped programs in a real shell. The shell (bash, zsh or fish) runs in
# a tmux terminal with the built jex and jex-package first on PATH and loads one completion script:
# the launcher's own (`jex completion SHELL`), the plugin's (`jex package completion SHELL`) or the
# launcher's without descriptions. Each case types a command line, presses Tab and reads the
# screen. Every case gets a fresh terminal, so no state carries over between cases. Names come
# from a sandbox the script starts (BIN_DIR/sandbox) and seeds with kubectl; the shells find it
# through JEX_KUBECONFIG and start in a folder holding one file, for the flags that take a path.
#
#   shell_completion_test.sh SHELL BIN_DIR
set -euo pipefail

shell="$1"
bin="$(cd "$2" && pwd)"  # absolute: the shells start in a folder of their own
for tool in tmux "$shell" kubectl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup)"; exit 1; }
done
for program in jex jex-package sandbox; do
  [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is not built"; exit 1; }
done

work="$(mktemp -d)"
# Every case gets a tmux server on a socket of its own: a new session on the socket of a server that
# is still shutting down would be taken down with it.
cases=0
sock="$work/tmux-0.sock"
t() { tmux -S "$sock" -f /dev/null "$@"; }
sandbox_pid=""
cleanup() {
  for s in "$work"/tmux-*.sock; do
    if [ -S "$s" ]; then tmux -S "$s" kill-server 2>/dev/null || true; fi
  done
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A stop (ctest's time-out, Ctrl-C) leaves through the same clean-up, sandbox included.
trap 'exit 1' INT TERM

# The cluster: installations "web" and "worker", the repository "sample-repo" and the packages
# web.example.com and wiki.example.com in "team" (the kubeconfig's namespace), "db" in "other".
kubeconfig="$work/kubeconfig"
"$bin/sandbox" --kubeconfig "$kubeconfig" --port 0 --namespace team >"$work/sandbox.out" \
  2>"$work/sandbox.err" &
sandbox_pid=$!
for ((i = 0; i < 300; i++)); do
  [ -s "$work/sandbox.out" ] && [ -s "$kubeconfig" ] && break
  sleep 0.1
done
[ -s "$kubeconfig" ] || { echo "FAIL: the sandbox did not start"; cat "$work/sandbox.err"; exit 1; }
seed() {
  local kind="$1" api="$2" ns="$3" name="$4" spec="$5"
  printf 'apiVersion: %s\nkind: %s\nmetadata: {name: %s, namespace: %s}\nspec: %s\n---\n' \
    "$api" "$kind" "$name" "$ns" "$spec"
}
{
  printf 'apiVersion: v1\nkind: Namespace\nmetadata: {name: other}\n---\n'
  for i in web:team worker:team db:other; do
    seed PackageInstall packaging.ostrim.dev/v1alpha1 "${i#*:}" "${i%%:*}" '{}'
  done
  seed PackageRepository packaging.ostrim.dev/v1alpha1 team sample-repo '{}'
  for p in web.example.com:1.2.0 wiki.example.com:0.1.0; do
    seed Package data.packaging.ostrim.dev/v1alpha1 team "$p" \
      "{refName: ${p%%:*}, version: ${p#*:}}" | sed "s/name: $p,/name: ${p%%:*}.${p#*:},/"
  done
} >"$work/objects.yaml"
kubectl --kubeconfig "$kubeconfig" apply -f "$work/objects.yaml" >"$work/kubectl.out" 2>&1 ||
  { echo "FAIL: seeding the sandbox"; cat "$work/kubectl.out"; exit 1; }
mkdir -p "$work/files"
: >"$work/files/values-only.yml"

failures=0
screen=""

# Starts the shell with the completion script that `$1` prints loaded, and waits for its prompt.
start() {
  local script="$1"
  t kill-server 2>/dev/null || true
  cases=$((cases + 1))
  sock="$work/tmux-$cases.sock"
  local home="$work/home"
  rm -rf "$home"
  mkdir -p "$home"
  local run
  case "$shell" in
    bash)
      printf "PS1='READY> '\nsource <(%s)\n" "$script" >"$home/.bashrc"
      run="bash --rcfile $home/.bashrc --noprofile -i"
      ;;
    zsh)
      printf "PROMPT='READY> '\nautoload -U compinit && compinit -u -D\nsource <(%s)\n" \
        "$script" >"$home/.zshrc"
      run="zsh -i"
      ;;
    fish)
      printf '%s\n' 'set -g fish_greeting' 'set -g fish_autosuggestion_enabled 0' \
        "function fish_prompt; echo -n 'READY> '; end" "$script | source" >"$home/init.fish"
      run="fish --no-config -C 'source $home/init.fish'"
      ;;
    *)
      echo "FAIL: unknown shell $shell"
      exit 1
      ;;
  esac
  t new-session -d -x 220 -y 50 -c "$work/files" \
    "env -i HOME=$home ZDOTDIR=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
     PATH=$bin:/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 JEX_KUBECONFIG=$kubeconfig $run"
  wait_for '^READY> *$'
}

# Waits (up to 30 s, for loaded machines) until a line of the screen matches the extended regular expression `$1`.
wait_for() {
  local pattern="$1" i
  for ((i = 0; i < 300; i++)); do
    screen="$(t capture-pane -p 2>/dev/null || true)"
    if grep -Eq -- "$pattern" <<<"$screen"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# check LABEL SCRIPT TYPED KEYS PATTERN [ABSENT]: types TYPED, presses KEYS (tmux key names, blank
# separated; an "X" typed after Tab shows whether the completion ended the word with a blank) and
# expects a screen line matching PATTERN, and no line matching ABSENT.
check() {
  local label="$1" script="$2" typed="$3" keys="$4" pattern="$5" absent="${6:-}"
  start "$script" || {
    echo "FAIL [$shell] $label: the shell did not start"
    printf '%s\n' "$screen"
    failures=$((failures + 1))
    return
  }
  t send-keys -l -- "$typed"
  local k
  for k in $keys; do
    t send-keys "$k"
    sleep 0.2
  done
  if ! wait_for "$pattern"; then
    echo "FAIL [$shell] $label: no line matches /$pattern/ after typing '$typed' and $keys"
    printf '%s\n' "$screen" | sed '/^$/d'
    failures=$((failures + 1))
  elif [ -n "$absent" ] && grep -Eq -- "$absent" <<<"$screen"; then
    echo "FAIL [$shell] $label: a line matches /$absent/"
    printf '%s\n' "$screen" | sed '/^$/d'
    failures=$((failures + 1))
  else
    echo "ok   [$shell] $label"
  fi
}

# Pressing Tab once lists the candidates in zsh and fish; bash lists them on the second Tab.
list_keys="Tab"
[ "$shell" = bash ] && list_keys="Tab Tab"
case "$shell" in
  bash) listing='add +delete +get +kick +list +release +update' described="$listing" ;;
  zsh)
    listing='(^| )kick( |$)'
    described='^kick +-- Trigger reconciliation for repository'
    ;;
  fish)
    listing='kick'
    described='kick +\(Trigger reconciliation for repository\)'
    ;;
esac

for script in "jex completion $shell" "jex package completion $shell"; do
  from="${script% "$shell"}"
  check "$from: the launcher's own word" "$script" "jex pa" "Tab X" '^READY> jex package X'
  check "$from: a group" "$script" "jex package repo" "Tab X" '^READY> jex package repository X'
  check "$from: a command in the group" "$script" "jex package repository l" "Tab X" \
    '^READY> jex package repository list X'
  check "$from: a flag" "$script" "jex package repository list --kubeconfig-c" "Tab X" \
    '^READY> jex package repository list --kubeconfig-context X'
  check "$from: the launcher's completion command" "$script" "jex comp" "Tab X" \
    '^READY> jex completion X'
  check "$from: the commands of a group" "$script" "jex package repository " "$list_keys" \
    "$described"
done
# Names and values from the cluster, a fixed list and file names, each completing the word.
script="jex completion $shell"
check "an installation" "$script" "jex package installed get wor" "Tab X" \
  '^READY> jex package installed get worker X'
check "an installation in the namespace of -n" "$script" "jex package installed status -n other d" \
  "Tab X" '^READY> jex package installed status -n other db X'
check "a repository" "$script" "jex package repository kick sam" "Tab X" \
  '^READY> jex package repository kick sample-repo X'
check "a package" "$script" "jex package install app -p wik" "Tab X" \
  '^READY> jex package install app -p wiki\.example\.com X'
check "NAME/VERSION" "$script" "jex package available get wiki.example.com/" "Tab X" \
  '^READY> jex package available get wiki\.example\.com/0\.1\.0 X'
check "a version of the package of -p" "$script" \
  "jex package install app -p web.example.com --version 1" "Tab X" \
  '^READY> jex package install app -p web\.example\.com --version 1\.2\.0 X'
check "a namespace" "$script" "jex package installed get -n oth" "Tab X" \
  '^READY> jex package installed get -n other X'
check "a context" "$script" "jex package installed list --kubeconfig-context sand" "Tab X" \
  '^READY> jex package installed list --kubeconfig-context sandbox X'
check "a values-validation word" "$script" "jex package install app --values-validation str" \
  "Tab X" '^READY> jex package install app --values-validation strict X'
check "a values file" "$script" "jex package install app --values-file values-o" "Tab X" \
  '^READY> jex package install app --values-file values-only\.yml X'
check "a kubeconfig file" "$script" "jex package installed list --kubeconfig values-o" "Tab X" \
  '^READY> jex package installed list --kubeconfig values-only\.yml X'
check "the installations listed" "$script" "jex package installed get w" "$list_keys" \
  '(^| )web +worker( |$)'

absent='Trigger reconciliation'
[ "$shell" = bash ] && absent=''
check "without descriptions" "jex completion $shell --no-descriptions" "jex package repository " \
  "$list_keys" "$listing" "$absent"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed in $shell"
  exit 1
fi
echo "all cases passed in $shell"

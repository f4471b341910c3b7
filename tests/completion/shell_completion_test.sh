#!/usr/bin/env bash
# Shell completion of the shipped programs in a real shell. The shell (bash, zsh or fish) runs in
# a tmux terminal with the built jex and jex-package first on PATH and loads one completion script:
# the launcher's own (`jex completion SHELL`), the plugin's (`jex package completion SHELL`) or the
# launcher's without descriptions. Each case types a command line, presses Tab and reads the
# screen. Every case gets a fresh terminal, so no state carries over between cases.
#
#   shell_completion_test.sh SHELL BIN_DIR
set -euo pipefail

shell="$1"
bin="$2"
for tool in tmux "$shell"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup)"; exit 1; }
done
for program in jex jex-package; do
  [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is not built"; exit 1; }
done

work="$(mktemp -d)"
# Every case gets a tmux server on a socket of its own: a new session on the socket of a server that
# is still shutting down would be taken down with it.
cases=0
sock="$work/tmux-0.sock"
t() { tmux -S "$sock" -f /dev/null "$@"; }
cleanup() {
  for s in "$work"/tmux-*.sock; do
    if [ -S "$s" ]; then tmux -S "$s" kill-server 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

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
  t new-session -d -x 220 -y 50 \
    "env -i HOME=$home ZDOTDIR=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
     PATH=$bin:/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 $run"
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
absent='Trigger reconciliation'
[ "$shell" = bash ] && absent=''
check "without descriptions" "jex completion $shell --no-descriptions" "jex package repository " \
  "$list_keys" "$listing" "$absent"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed in $shell"
  exit 1
fi
echo "all cases passed in $shell"

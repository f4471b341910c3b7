# Shared by the benchmarks that time whole processes against a sandbox (sourced, not run):
#   bench_setup BUILD_DIR HINT FILE...   checks the built FILEs (paths below BUILD_DIR/bin; HINT
#                                        names the targets to build), kubectl and GNU time; makes
#                                        the work folder $work with its own HOME and kubectl cache,
#                                        removed on exit with the sandbox
#   bench_start_sandbox ARGS...          starts the sandbox with the kubeconfig $kc (and ARGS) and
#                                        waits until it serves
#   pair "A..." "B..."                   RUNS runs of each, in turn (A B A B ...) so that both see
#                                        the same machine; prints the median wall seconds and the
#                                        largest peak RSS (KiB) of A, then of B
#   measure NAME CMD...                  RUNS runs of one command; prints NAME, the median wall
#                                        seconds and the largest peak RSS (KiB)
# The caller sets `runs` (and `set -euo pipefail`).

bench_setup() {
  local build=$1 hint=$2 f
  shift 2
  for f in "$@"; do
    [[ -x $build/bin/$f ]] || { echo "missing $build/bin/$f (build $hint)" >&2; exit 1; }
  done
  command -v kubectl >/dev/null || { echo "kubectl not found" >&2; exit 1; }
  [[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found" >&2; exit 1; }
  sandbox_bin="$build/bin/sandbox"
  work=$(mktemp -d)
  sandbox_pid=
  trap bench_cleanup EXIT
  export HOME="$work/home" KUBECACHEDIR="$work/cache" TZ=UTC
  unset KUBECONFIG JEX_KUBECONFIG_YAML JEX_KUBECONFIG_CONTEXT JEX_NAMESPACE
  mkdir -p "$HOME"
  kc="$work/kubeconfig"
}

bench_cleanup() {
  if [[ -n $sandbox_pid ]]; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

bench_start_sandbox() {
  "$sandbox_bin" --kubeconfig "$kc" "$@" >"$work/sandbox.out" 2>"$work/sandbox.err" &
  sandbox_pid=$!
  for _ in $(seq 1 200); do
    [[ -s $work/sandbox.out ]] && break
    kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.err" >&2; exit 1; }
    sleep 0.05
  done
  [[ -s $work/sandbox.out ]] || { echo "sandbox did not start" >&2; exit 1; }
}

# One timed run of CMD...: prints its wall seconds and peak RSS (KiB).
timed() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
    /Maximum resident set size/ { rss = $2 }
    END { print wall, rss }' "$work/time"
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

pair() {
  local -a a b
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  local aw=() bw=() ar=0 br=0 w r
  for _ in $(seq 1 "$runs"); do
    read -r w r < <(timed "${a[@]}")
    aw+=("$w")
    ((r > ar)) && ar=$r
    read -r w r < <(timed "${b[@]}")
    bw+=("$w")
    ((r > br)) && br=$r
  done
  echo "$(median "${aw[@]}") $ar $(median "${bw[@]}") $br"
}

measure() {
  local name=$1 walls=() rss=0 w r
  shift
  for _ in $(seq 1 "$runs"); do
    read -r w r < <(timed "$@")
    walls+=("$w")
    ((r > rss)) && rss=$r
  done
  echo "$name $(median "${walls[@]}") $rss"
}

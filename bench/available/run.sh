#!/usr/bin/env bash
# Lists N PackageMetadatas and N Packages across namespaces from one sandbox, with
# `jex package available list -A` (and `--summary=false`) and with `kubectl get packagemetadatas -A`
# (and `kubectl get packages.data.packaging.ostrim.dev -A`), in the same run, and prints the wall
# time and peak memory of each whole process with the ratios.
#
#   bench/available/run.sh [BUILD_DIR] [N] [RUNS]
#
# BUILD_DIR defaults to ./build, N to 10000, RUNS to 5. Needs kubectl and /usr/bin/time (GNU time,
# whose -v report gives the peak resident set size). Build the jex, jex-package, sandbox and
# bench-available-seed targets first. Not run by ctest.
set -euo pipefail

build=${1:-build}
count=${2:-10000}
runs=${3:-5}
sandbox_bin="$build/bin/sandbox"
seed_bin="$build/bin/bench-available-seed"
jex_bin="$build/bin/jex"
for f in "$sandbox_bin" "$seed_bin" "$jex_bin" "$build/bin/jex-package"; do
  [[ -x $f ]] || { echo "missing $f (build jex, jex-package, sandbox, bench-available-seed)" >&2; exit 1; }
done
command -v kubectl >/dev/null || { echo "kubectl not found" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found" >&2; exit 1; }

work=$(mktemp -d)
sandbox_pid=
cleanup() {
  if [[ -n $sandbox_pid ]]; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" KUBECACHEDIR="$work/cache" TZ=UTC
unset KUBECONFIG JEX_KUBECONFIG_YAML JEX_KUBECONFIG_CONTEXT JEX_NAMESPACE
mkdir -p "$HOME"
kc="$work/kubeconfig"
"$sandbox_bin" --kubeconfig "$kc" >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 1 200); do
  [[ -s $work/sandbox.out ]] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.err" >&2; exit 1; }
  sleep 0.05
done
[[ -s $work/sandbox.out ]] || { echo "sandbox did not start" >&2; exit 1; }
"$seed_bin" --kubeconfig "$kc" --count "$count" 2>"$work/seed.err" || { cat "$work/seed.err" >&2; exit 1; }
echo "sandbox at $(head -n1 "$work/sandbox.out") with $count PackageMetadatas and $count Packages"
export JEX_KUBECONFIG="$kc"

# Every client once, checking it sees every item (a header line plus one per item); this also
# fills kubectl's discovery cache.
check() {
  local n
  n=$("$@" | grep -c 'bench-')
  [[ $n -eq $count ]] || { echo "$* saw $n items" >&2; exit 1; }
}
check "$jex_bin" package available list -A
check "$jex_bin" package available list -A --summary=false
check kubectl --kubeconfig "$kc" get packagemetadatas -A
check kubectl --kubeconfig "$kc" get packages.data.packaging.ostrim.dev -A

# One timed run of CMD...: prints its wall seconds and peak RSS (KiB).
timed() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
    /Maximum resident set size/ { rss = $2 }
    END { print wall, rss }' "$work/time"
}

# pair "A..." "B...": RUNS runs of each, in turn (A B A B ...) so that both see the same machine;
# prints the median wall seconds and the largest peak RSS (KiB) of A, then of B.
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
  median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
  echo "$(median "${aw[@]}") $ar $(median "${bw[@]}") $br"
}

read -r js_wall js_rss ks_wall ks_rss < <(pair "$jex_bin package available list -A" \
  "kubectl --kubeconfig $kc get packagemetadatas -A")
read -r jv_wall jv_rss kv_wall kv_rss < <(pair "$jex_bin package available list -A --summary=false" \
  "kubectl --kubeconfig $kc get packages.data.packaging.ostrim.dev -A")

awk -v runs="$runs" -v n="$count" \
    -v jsw="$js_wall" -v jsr="$js_rss" -v ksw="$ks_wall" -v ksr="$ks_rss" \
    -v jvw="$jv_wall" -v jvr="$jv_rss" -v kvw="$kv_wall" -v kvr="$kv_rss" 'BEGIN {
  printf "\n%-58s %9s %15s\n", "command (" n " objects, " runs " runs, median wall)", "wall (s)", "peak RSS (MiB)"
  printf "%-58s %9.2f %15.1f\n", "jex package available list -A", jsw, jsr / 1024
  printf "%-58s %9.2f %15.1f\n", "kubectl get packagemetadatas -A", ksw, ksr / 1024
  printf "%-58s %9.2f %15.1f\n", "jex package available list -A --summary=false", jvw, jvr / 1024
  printf "%-58s %9.2f %15.1f\n", "kubectl get packages.data.packaging.ostrim.dev -A", kvw, kvr / 1024
  printf "\nratio jex / kubectl, summaries: wall %.2f, memory %.2f\n", jsw / ksw, jsr / ksr
  printf "ratio jex / kubectl, versions:  wall %.2f, memory %.2f\n", jvw / kvw, jvr / kvr
}'

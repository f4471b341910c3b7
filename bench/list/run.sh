#!/usr/bin/env bash
# Lists N PackageInstalls across namespaces from a sandbox with the project's client library
# (bench-list) and with `kubectl get packageinstalls -A -o json`, in the same run against the same
# sandbox, and prints wall time and peak memory of each with the ratios.
#
#   bench/list/run.sh [BUILD_DIR] [N] [RUNS]
#
# BUILD_DIR defaults to ./build, N to 10000, RUNS to 5. Needs kubectl and /usr/bin/time.
set -euo pipefail

build=${1:-build}
count=${2:-10000}
runs=${3:-5}
sandbox_bin="$build/bin/sandbox"
bench_bin="$build/bin/bench-list"
for f in "$sandbox_bin" "$bench_bin"; do
  [[ -x $f ]] || { echo "missing $f (build the sandbox and bench-list targets)" >&2; exit 1; }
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

export HOME="$work/home" KUBECACHEDIR="$work/cache"
mkdir -p "$HOME"
kc="$work/kubeconfig"
"$sandbox_bin" --kubeconfig "$kc" --seed-packageinstalls "$count" >"$work/sandbox.out" 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 1 200); do
  [[ -s $work/sandbox.out ]] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.err" >&2; exit 1; }
  sleep 0.05
done
[[ -s $work/sandbox.out ]] || { echo "sandbox did not start" >&2; exit 1; }
echo "sandbox at $(head -n1 "$work/sandbox.out") with $count PackageInstalls"

# Both clients once, checking they see every item; this also fills kubectl's discovery cache.
got=$("$bench_bin" --kubeconfig "$kc" 2>&1 >/dev/null | tail -n1)
[[ $got == "$count items" ]] || { echo "bench-list saw: $got" >&2; exit 1; }
n=$(kubectl --kubeconfig "$kc" get packageinstalls -A -o name | wc -l)
[[ $n -eq $count ]] || { echo "kubectl saw $n items" >&2; exit 1; }

# measure NAME CMD...: RUNS runs; prints the median wall seconds and the largest peak RSS (KiB).
measure() {
  local name=$1
  shift
  local walls=() rss=0
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
      { cat "$work/err" >&2; exit 1; }
    read -r wall mem <"$work/time"
    walls+=("$wall")
    ((mem > rss)) && rss=$mem
  done
  local median
  median=$(printf '%s\n' "${walls[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$name $median $rss"
}

read -r _ ours_wall ours_rss < <(measure bench-list "$bench_bin" --kubeconfig "$kc")
read -r _ ours500_wall ours500_rss < <(measure bench-list-500 "$bench_bin" --kubeconfig "$kc" --chunk 500)
read -r _ kubectl_wall kubectl_rss < <(measure kubectl kubectl --kubeconfig "$kc" get packageinstalls -A -o json)

awk -v runs="$runs" -v ow="$ours_wall" -v orss="$ours_rss" -v pw="$ours500_wall" \
    -v prss="$ours500_rss" -v kw="$kubectl_wall" -v krss="$kubectl_rss" 'BEGIN {
  printf "\n%-34s %12s %14s\n", "client (" runs " runs, median wall)", "wall (s)", "peak RSS (MiB)"
  printf "%-34s %12.2f %14.1f\n", "bench-list (one request)", ow, orss / 1024
  printf "%-34s %12.2f %14.1f\n", "bench-list (pages of 500)", pw, prss / 1024
  printf "%-34s %12.2f %14.1f\n", "kubectl get -A -o json", kw, krss / 1024
  printf "\nratio bench-list / kubectl: wall %.2f, memory %.2f\n", ow / kw, orss / krss
  printf "ratio bench-list (pages of 500) / kubectl: wall %.2f, memory %.2f\n", pw / kw, prss / krss
}'

#!/usr/bin/env bash
# Lists N PackageInstalls across namespaces from one sandbox with `jex package installed list -A`
# and with `kubectl get packageinstalls -A`, both printing their tables, in the same run, and prints
# the wall time and peak memory of each whole process with the ratios.
#
#   bench/installed/run.sh [BUILD_DIR] [N] [RUNS]
#
# BUILD_DIR defaults to ./build, N to 10000, RUNS to 5. Needs kubectl and /usr/bin/time (GNU time).
# Build the jex, jex-package and sandbox targets first. Not run by ctest.
set -euo pipefail

build=${1:-build}
count=${2:-10000}
runs=${3:-5}
sandbox_bin="$build/bin/sandbox"
jex_bin="$build/bin/jex"
for f in "$sandbox_bin" "$jex_bin" "$build/bin/jex-package"; do
  [[ -x $f ]] || { echo "missing $f (build jex, jex-package, sandbox)" >&2; exit 1; }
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
"$sandbox_bin" --kubeconfig "$kc" --seed-packageinstalls "$count" >"$work/sandbox.out" \
  2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 1 200); do
  [[ -s $work/sandbox.out ]] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.err" >&2; exit 1; }
  sleep 0.05
done
[[ -s $work/sandbox.out ]] || { echo "sandbox did not start" >&2; exit 1; }
echo "sandbox at $(head -n1 "$work/sandbox.out") with $count PackageInstalls"
export JEX_KUBECONFIG="$kc"

# Both clients once, checking they print a row per item (beside the header); this also fills
# kubectl's discovery cache.
ours=("$jex_bin" package installed list -A)
theirs=(kubectl --kubeconfig "$kc" get packageinstalls -A)
n=$("${ours[@]}" | grep -c ' bench-')
[[ $n -eq $count ]] || { echo "jex package installed list -A printed $n rows" >&2; exit 1; }
n=$("${theirs[@]}" | grep -c '^bench-')
[[ $n -eq $count ]] || { echo "kubectl get printed $n rows" >&2; exit 1; }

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

read -r _ ours_wall ours_rss < <(measure ours "${ours[@]}")
read -r _ kubectl_wall kubectl_rss < <(measure kubectl "${theirs[@]}")

awk -v runs="$runs" -v ow="$ours_wall" -v orss="$ours_rss" -v kw="$kubectl_wall" \
    -v krss="$kubectl_rss" 'BEGIN {
  printf "\n%-40s %12s %14s\n", "client (" runs " runs, median wall)", "wall (s)", "peak RSS (MiB)"
  printf "%-40s %12.2f %14.1f\n", "jex package installed list -A", ow, orss / 1024
  printf "%-40s %12.2f %14.1f\n", "kubectl get packageinstalls -A", kw, krss / 1024
  printf "\nratio jex / kubectl: wall %.2f, memory %.2f\n", ow / kw, orss / krss
}'

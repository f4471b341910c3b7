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
source "$(dirname "$0")/../lib.sh"
bench_setup "$build" "the sandbox and bench-list targets" sandbox bench-list
bench_bin="$build/bin/bench-list"
bench_start_sandbox --seed-packageinstalls "$count"
echo "sandbox at $(head -n1 "$work/sandbox.out") with $count PackageInstalls"

# Both clients once, checking they see every item; this also fills kubectl's discovery cache.
got=$("$bench_bin" --kubeconfig "$kc" 2>&1 >/dev/null | tail -n1)
[[ $got == "$count items" ]] || { echo "bench-list saw: $got" >&2; exit 1; }
n=$(kubectl --kubeconfig "$kc" get packageinstalls -A -o name | wc -l)
[[ $n -eq $count ]] || { echo "kubectl saw $n items" >&2; exit 1; }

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

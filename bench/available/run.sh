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
source "$(dirname "$0")/../lib.sh"
bench_setup "$build" "jex, jex-package, sandbox, bench-available-seed" \
  sandbox bench-available-seed jex jex-package
seed_bin="$build/bin/bench-available-seed"
jex_bin="$build/bin/jex"
bench_start_sandbox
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

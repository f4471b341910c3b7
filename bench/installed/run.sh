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
source "$(dirname "$0")/../lib.sh"
bench_setup "$build" "jex, jex-package, sandbox" sandbox jex jex-package
jex_bin="$build/bin/jex"
bench_start_sandbox --seed-packageinstalls "$count"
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

read -r ours_wall ours_rss kubectl_wall kubectl_rss < <(pair "${ours[*]}" "${theirs[*]}")

awk -v runs="$runs" -v ow="$ours_wall" -v orss="$ours_rss" -v kw="$kubectl_wall" \
    -v krss="$kubectl_rss" 'BEGIN {
  printf "\n%-40s %12s %14s\n", "client (" runs " runs, median wall)", "wall (s)", "peak RSS (MiB)"
  printf "%-40s %12.2f %14.1f\n", "jex package installed list -A", ow, orss / 1024
  printf "%-40s %12.2f %14.1f\n", "kubectl get packageinstalls -A", kw, krss / 1024
  printf "\nratio jex / kubectl: wall %.2f, memory %.2f\n", ow / kw, orss / krss
}'

#!/usr/bin/env bash
# The client CPU time (user + system, as GNU time counts it) of `jex-package installed list -A`
# over N PackageInstalls in a sandbox, beside its wall time and peak memory, and the same figures
# of `kubectl get packageinstalls -A` over the same sandbox in the same run.
#
#   bench/list/installed_cpu.sh [BUILD_DIR] [N] [RUNS]
#
# BUILD_DIR defaults to ./build, N to 100000, RUNS to 5. Needs kubectl and /usr/bin/time. Build
# the jex-package and sandbox targets first. Not run by ctest.
set -euo pipefail

build=${1:-build}
count=${2:-100000}
runs=${3:-5}
source "$(dirname "$0")/../lib.sh"
bench_setup "$build" "jex-package, sandbox" sandbox jex-package
bench_start_sandbox --seed-packageinstalls "$count"
echo "sandbox at $(head -n1 "$work/sandbox.out") with $count PackageInstalls"
export JEX_KUBECONFIG="$kc"

ours=("$build/bin/jex-package" installed list -A)
theirs=(kubectl --kubeconfig "$kc" get packageinstalls -A)
n=$("${ours[@]}" | grep -c ' bench-')
[[ $n -eq $count ]] || { echo "jex-package installed list -A printed $n rows" >&2; exit 1; }
n=$("${theirs[@]}" | grep -c '^bench-')
[[ $n -eq $count ]] || { echo "kubectl get printed $n rows" >&2; exit 1; }

# RUNS runs of CMD...: prints the median CPU seconds, the median wall seconds and the largest peak
# RSS (KiB).
cpu_measure() {
  local cpus=() walls=() rss=0
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f '%U %S %e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
      { cat "$work/err" >&2; exit 1; }
    read -r user sys wall peak <"$work/time"
    cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
    walls+=("$wall")
    ((peak > rss)) && rss=$peak
  done
  echo "$(median "${cpus[@]}") $(median "${walls[@]}") $rss"
}

read -r ours_cpu ours_wall ours_rss < <(cpu_measure "${ours[@]}")
read -r kubectl_cpu kubectl_wall kubectl_rss < <(cpu_measure "${theirs[@]}")

awk -v runs="$runs" -v oc="$ours_cpu" -v ow="$ours_wall" -v orss="$ours_rss" -v kc="$kubectl_cpu" \
    -v kw="$kubectl_wall" -v krss="$kubectl_rss" 'BEGIN {
  printf "\n%-36s %10s %10s %14s\n", "client (" runs " runs, medians)", "CPU (s)", "wall (s)", "peak RSS (MiB)"
  printf "%-36s %10.2f %10.2f %14.1f\n", "jex-package installed list -A", oc, ow, orss / 1024
  printf "%-36s %10.2f %10.2f %14.1f\n", "kubectl get packageinstalls -A", kc, kw, krss / 1024
  printf "\nratio jex-package / kubectl: CPU %.2f, wall %.2f, memory %.2f\n", oc / kc, ow / kw, orss / krss
}'

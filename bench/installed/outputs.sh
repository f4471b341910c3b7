#!/usr/bin/env bash
# Peak memory and wall time of `jex package installed list -A` printing its table, `-o json` and
# `-o yaml` over N PackageInstalls from one sandbox, the three in turn (table json yaml table ...),
# with the ratios of each document form to the table. The documents are written as they go, so
# their peak should stay near the table's.
#
#   bench/installed/outputs.sh [BUILD_DIR] [N] [RUNS]
#
# BUILD_DIR defaults to ./build, N to 10000, RUNS to 5. Needs kubectl (the shared setup checks it)
# and /usr/bin/time (GNU time). Build the jex, jex-package and sandbox targets first. Not run by ctest.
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

# Each form once, checking it holds every item.
n=$("$jex_bin" package installed list -A | grep -c ' bench-')
[[ $n -eq $count ]] || { echo "the table has $n rows" >&2; exit 1; }
n=$("$jex_bin" package installed list -A -o json | grep -c '"namespace": "bench-')
[[ $n -eq $count ]] || { echo "the JSON has $n items" >&2; exit 1; }
n=$("$jex_bin" package installed list -A -o yaml | grep -c '^- name: ')
[[ $n -eq $count ]] || { echo "the YAML has $n items" >&2; exit 1; }

forms=(table json yaml)
declare -A walls rss
for f in "${forms[@]}"; do walls[$f]=""; rss[$f]=0; done
for _ in $(seq 1 "$runs"); do
  for f in "${forms[@]}"; do
    args=(package installed list -A)
    [[ $f != table ]] && args+=(-o "$f")
    read -r w r < <(timed "$jex_bin" "${args[@]}")
    walls[$f]+=" $w"
    ((r > rss[$f])) && rss[$f]=$r
  done
done
printf '\n%-44s %12s %14s %12s\n' "form ($runs runs each, in turn; median wall)" "wall (s)" \
  "peak RSS (MiB)" "RSS / table"
for f in "${forms[@]}"; do
  # shellcheck disable=SC2086
  w=$(median ${walls[$f]})
  awk -v f="$f" -v w="$w" -v r="${rss[$f]}" -v t="${rss[table]}" 'BEGIN {
    printf "%-44s %12.2f %14.1f %12.2f\n", "installed list -A" (f == "table" ? "" : " -o " f), w,
      r / 1024, r / t }'
done

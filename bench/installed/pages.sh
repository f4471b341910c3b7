#!/usr/bin/env bash
# The paged list against its peers at two sizes: for 10,000 and for 100,000 PackageInstalls (one
# sandbox for each size), RUNS rounds of three whole processes in turn
#   jex-package installed list -A        (pages of 500, printing its table)
#   kubectl get packageinstalls -A       (pages of 500, printing its table)
#   curl of the unpaged list             (the kubeconfig's CA and token, body to /dev/null)
# with the median wall time, the largest peak RSS and the sandbox's CPU time per run of each, then
# the ratios: ours / kubectl wall (target at most 0.06), ours / curl wall (at most 1.3) and our
# peak RSS at 100,000 / at 10,000 (at most 1.5).
#
#   bench/installed/pages.sh BUILD_DIR [RUNS]
#
# RUNS defaults to 5. Needs kubectl, curl and /usr/bin/time (GNU time). Build the jex-package and
# sandbox targets first. Not run by ctest.
set -euo pipefail

build=${1:?usage: bench/installed/pages.sh BUILD_DIR [RUNS]}
runs=${2:-5}
sizes=(10000 100000)
source "$(dirname "$0")/../lib.sh"
command -v curl >/dev/null || { echo "curl not found" >&2; exit 1; }
bench_setup "$build" "jex-package, sandbox" sandbox jex-package
export JEX_KUBECONFIG="$kc"
ticks=$(getconf CLK_TCK)

stop_sandbox() {
  [[ -n $sandbox_pid ]] || return 0
  kill -TERM "$sandbox_pid" 2>/dev/null || true
  wait "$sandbox_pid" 2>/dev/null || true
  sandbox_pid=
  rm -f "$work/sandbox.out" "$kc"
}

# The sandbox's user + system CPU so far, in clock ticks.
sandbox_ticks() { awk '{ print $14 + $15 }' "/proc/$sandbox_pid/stat"; }

# One timed run of CMD...: its wall seconds, peak RSS (KiB) and the sandbox's CPU ticks meanwhile.
timed_with_server() {
  local before after w r
  before=$(sandbox_ticks)
  read -r w r < <(timed "$@")
  after=$(sandbox_ticks)
  echo "$w $r $((after - before))"
}

declare -A wall rss cpu
clients=(ours kubectl curl)
for count in "${sizes[@]}"; do
  bench_start_sandbox --seed-packageinstalls "$count"
  echo "sandbox at $(head -n1 "$work/sandbox.out") with $count PackageInstalls"
  server=$(awk '$1 == "server:" { print $2 }' "$kc")
  token=$(awk '$1 == "token:" { print $2 }' "$kc")
  awk '$1 == "certificate-authority-data:" { print $2 }' "$kc" | base64 -d >"$work/ca.pem"
  printf 'Authorization: Bearer %s\n' "$token" >"$work/auth-header"
  ours=("$build/bin/jex-package" installed list -A)
  theirs=(kubectl --kubeconfig "$kc" get packageinstalls -A)
  raw_get=(curl -sS --fail --cacert "$work/ca.pem" -H "@$work/auth-header"
    "$server/apis/packaging.ostrim.dev/v1alpha1/packageinstalls")
  raw=("${raw_get[@]}" -o /dev/null)

  # Each once, checking that it sees every item (this also fills kubectl's discovery cache).
  n=$("${ours[@]}" | grep -c ' bench-')
  [[ $n -eq $count ]] || { echo "jex-package installed list -A printed $n rows" >&2; exit 1; }
  n=$("${theirs[@]}" | grep -c '^bench-')
  [[ $n -eq $count ]] || { echo "kubectl get printed $n rows" >&2; exit 1; }
  n=$("${raw_get[@]}" | grep -o '"kind":"PackageInstall"' | wc -l)
  [[ $n -eq $count ]] || { echo "curl received $n items" >&2; exit 1; }

  for c in "${clients[@]}"; do wall[$c]=""; rss[$c,$count]=0; cpu[$c]=""; done
  for _ in $(seq 1 "$runs"); do
    for c in "${clients[@]}"; do
      case $c in
        ours) cmd=("${ours[@]}") ;;
        kubectl) cmd=("${theirs[@]}") ;;
        curl) cmd=("${raw[@]}") ;;
      esac
      read -r w r t < <(timed_with_server "${cmd[@]}")
      wall[$c]+=" $w"
      cpu[$c]+=" $t"
      ((r > rss[$c,$count])) && rss[$c,$count]=$r
    done
  done
  stop_sandbox

  printf '\n%-40s %10s %15s %18s\n' "$count objects ($runs rounds; medians)" "wall (s)" \
    "peak RSS (MiB)" "sandbox CPU (s)"
  for c in "${clients[@]}"; do
    case $c in
      ours) label="jex-package installed list -A" ;;
      kubectl) label="kubectl get packageinstalls -A" ;;
      curl) label="curl, one unpaged list" ;;
    esac
    # shellcheck disable=SC2086
    w=$(median ${wall[$c]})
    # shellcheck disable=SC2086
    t=$(median ${cpu[$c]})
    wall[$c,$count]=$w
    awk -v l="$label" -v w="$w" -v r="${rss[$c,$count]}" -v t="$t" -v hz="$ticks" 'BEGIN {
      printf "%-40s %10.2f %15.1f %18.2f\n", l, w, r / 1024, t / hz }'
  done
  awk -v o="${wall[ours,$count]}" -v k="${wall[kubectl,$count]}" -v c="${wall[curl,$count]}" 'BEGIN {
    printf "ratio ours / kubectl wall %.3f (target <= 0.06), ours / curl wall %.2f (target <= 1.3)\n",
      o / k, o / c }'
done

awk -v small="${rss[ours,${sizes[0]}]}" -v large="${rss[ours,${sizes[1]}]}" 'BEGIN {
  printf "\nour peak RSS at 100,000 / at 10,000: %.2f (target <= 1.5)\n", large / small }'

#!/usr/bin/env bash
# Start-up cost of jex-package as a whole process, next to kubectl's client-only version command:
# wall time (hyperfine) and peak resident memory (/usr/bin/time -v), with the ratio to the peer.
#
#   bench/startup/run.sh [build-dir]     (default: build)
set -euo pipefail

build_dir="${1:-build}"
plugin="$build_dir/bin/jex-package"
launcher="$build_dir/bin/jex"
[[ -x "$plugin" ]] || { echo "no $plugin; build the jex-package target first" >&2; exit 1; }
[[ -x "$launcher" ]] || { echo "no $launcher; build the jex target first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup installs it)" >&2; exit 1; }
command -v kubectl >/dev/null || { echo "kubectl is missing (scripts/setup installs it)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Mean wall time in milliseconds of one command.
wall_ms() {
  hyperfine --warmup 5 --min-runs 50 --shell=none --export-csv "$tmp/h.csv" "$@" >/dev/null 2>&1
  awk -F, 'NR == 2 { printf "%.2f\n", $2 * 1000 }' "$tmp/h.csv"
}

# Largest peak resident set size in MB over a few runs.
peak_mb() {
  local max=0 kb
  for _ in 1 2 3 4 5; do
    kb=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
    (( kb > max )) && max=$kb
  done
  awk -v kb="$max" 'BEGIN { printf "%.2f\n", kb / 1024 }'
}

peer_ms=$(wall_ms "kubectl version --client")
peer_mb=$(peak_mb kubectl version --client)

printf '%-32s %10s %10s %12s\n' "command" "wall ms" "peak MB" "wall/peer"
printf '%-32s %10s %10s %12s\n' "kubectl version --client" "$peer_ms" "$peer_mb" "1.000"
for args in "version" "--help"; do
  ms=$(wall_ms "$plugin $args")
  mb=$(peak_mb "$plugin" $args)
  ratio=$(awk -v a="$ms" -v b="$peer_ms" 'BEGIN { printf "%.3f\n", a / b }')
  printf '%-32s %10s %10s %12s\n' "jex-package $args" "$ms" "$mb" "$ratio"
done
# Through the launcher, which finds the plugin beside itself and runs it.
ms=$(wall_ms "$launcher package version")
mb=$(peak_mb "$launcher" package version)
ratio=$(awk -v a="$ms" -v b="$peer_ms" 'BEGIN { printf "%.3f\n", a / b }')
printf '%-32s %10s %10s %12s\n' "jex package version" "$ms" "$mb" "$ratio"
echo "targets: wall/peer at most 0.030, peak at most 4 MB"

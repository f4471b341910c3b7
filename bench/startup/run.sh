#!/usr/bin/env bash
# Start-up cost of jex-package as a whole process, next to kubectl's client-only version command:
# wall time (hyperfine; min and median over rounds that alternate ours and the peer's runs, so that
# both see the same machine) and peak resident memory (/usr/bin/time -v, the largest of several
# runs), with the ratio to the peer. Through the launcher (`jex package version`) the peak is that
# of the launcher and the plugin it runs, whichever is larger.
#
#   bench/startup/run.sh [build-dir] [rounds]     (default: build, 10 rounds of 20 runs each)
set -euo pipefail

build_dir="${1:-build}"
rounds="${2:-10}"
plugin="$build_dir/bin/jex-package"
launcher="$build_dir/bin/jex"
[[ -x "$plugin" ]] || { echo "no $plugin; build the jex-package target first" >&2; exit 1; }
[[ -x "$launcher" ]] || { echo "no $launcher; build the jex target first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup installs it)" >&2; exit 1; }
command -v kubectl >/dev/null || { echo "kubectl is missing (scripts/setup installs it)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

commands=("kubectl version --client" "$plugin version" "$plugin --help" "$launcher package version")
labels=("kubectl version --client" "jex-package version" "jex-package --help" "jex package version")

# Wall times: each round runs every command 20 times, one after the other.
for ((r = 0; r < rounds; r++)); do
  for i in "${!commands[@]}"; do
    hyperfine --warmup 3 --runs 20 --shell=none --export-json "$tmp/wall.$i.$r.json" \
      "${commands[$i]}" >/dev/null 2>&1
  done
done

# Largest peak resident set size in KB over a few runs.
peak_kb() {
  local max=0 kb
  for _ in 1 2 3 4 5 6 7 8; do
    # shellcheck disable=SC2086  # the command is words
    kb=$(/usr/bin/time -v $1 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
    ((kb > max)) && max=$kb
  done
  echo "$max"
}
for i in "${!commands[@]}"; do peak_kb "${commands[$i]}" >"$tmp/peak.$i"; done

python3 - "$tmp" "${labels[@]}" <<'PY'
import glob, json, statistics, sys
tmp, labels = sys.argv[1], sys.argv[2:]
rows = []
for i, label in enumerate(labels):
    times = []
    for path in glob.glob(f"{tmp}/wall.{i}.*.json"):
        times += json.load(open(path))["results"][0]["times"]
    peak = int(open(f"{tmp}/peak.{i}").read()) / 1024
    rows.append((label, min(times) * 1000, statistics.median(times) * 1000, peak, len(times)))
peer_min, peer_median = rows[0][1], rows[0][2]
print(f"{'command':<26} {'min ms':>8} {'median ms':>10} {'peak MB':>8} {'min/peer':>9} {'median/peer':>12}")
for label, lo, med, peak, n in rows:
    print(f"{label:<26} {lo:8.2f} {med:10.2f} {peak:8.2f} {lo / peer_min:9.3f} {med / peer_median:12.3f}")
print(f"({rows[0][4]} runs each, in {len(glob.glob(tmp + '/wall.0.*.json'))} alternating rounds)")
print("targets: wall/peer at most 0.030, peak at most 4 MB")
PY

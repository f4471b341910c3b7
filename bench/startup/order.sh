#!/usr/bin/env bash
# Writes src/cmd/package/startup.order: the functions of jex-package that `version` and `--help`
# run, which the link puts first in the program's text (src/cmd/package/CMakeLists.txt), so that
# start-up touches a few contiguous pages of code instead of pages all over the program. Names
# defined more than once (local copies such as .isra clones) are left out: the linker would pull
# every object holding one. Run it after changes to what start-up runs, on a release build:
#
#   bench/startup/order.sh [build-dir]     (default: build)
set -euo pipefail

build_dir="${1:-build}"
plugin="$build_dir/bin/jex-package"
out="$(cd "$(dirname "$0")/../.." && pwd)/src/cmd/package/startup.order"
[[ -x "$plugin" ]] || { echo "no $plugin; build the jex-package target first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing (Debian package valgrind)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

for args in "version" "--help"; do
  # shellcheck disable=SC2086  # the arguments are words
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$tmp/cg.$RANDOM" "$plugin" $args >/dev/null 2>"$tmp/valgrind.log" ||
    { cat "$tmp/valgrind.log" >&2; exit 1; }
done

nm --defined-only "$plugin" >"$tmp/nm.txt"
python3 - "$tmp" "$out" <<'PY'
import collections, glob, re, sys
tmp, out = sys.argv[1:]
ran = set()
for path in glob.glob(f"{tmp}/cg.*"):
    obj = None
    for line in open(path):
        if line.startswith("ob="):
            obj = line[3:].strip()
        elif line.startswith("fn=") and (obj or "").endswith("/jex-package"):
            # callgrind marks recursion levels as name'2
            ran.add(re.sub(r"'\d+$", "", line[3:].strip()))
defined = collections.Counter()
for line in open(f"{tmp}/nm.txt"):
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwW":
        defined[parts[2]] += 1
names = sorted(n for n in ran if defined[n] == 1)
with open(out, "w") as f:
    f.write("\n".join(names) + "\n")
print(f"{out}: {len(names)} functions")
PY

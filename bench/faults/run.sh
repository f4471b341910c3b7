#!/usr/bin/env bash
# The fault matrix: every command that waits for the controller, run against a sandbox (registry
# and controller) that fails, slows down, drops watches or stops answering, and what each run of
# the loop leaves behind. Prints a markdown table at the end (bench/faults/README.md says how to
# read it).
#
#   bench/faults/run.sh [BUILD_DIR]
#
# BUILD_DIR defaults to ./build; build jex-package, jex, sandbox and the stand-ins standin_tolvan,
# standin_zub, standin_brek, standin_plon and standin_hurlex there first. Environment:
#   RUNS         runs of the loop per fault (default 3), each in a namespace of its own
#   FAULTS       the rows to run, a comma-separated subset of: none, error-0.1, error-0.3,
#                latency-100ms, latency-500ms, watch-3-events, watch-1s, stalled (default: all)
#   MAX_MINUTES  bound of the whole script (default 60); when it passes the table so far is printed
#   CMD_TIMEOUT  bound of one command, in seconds (default 120); a command still running then is
#                killed and counts as a failure with that time
#   OUT          folder for the results (table.md, runs.tsv, left.txt and logs/ with the output of
#                every command; default BUILD_DIR/faults-results)
# Needs kubectl, GNU timeout and Debian's docker-registry and skopeo (as the sandbox's --registry
# does). Not run by ctest.
set -uo pipefail

build=${1:-build}
case $build in /*) ;; *) build="$PWD/$build" ;; esac
runs=${RUNS:-3}
max_minutes=${MAX_MINUTES:-60}
cmd_timeout=${CMD_TIMEOUT:-120}
out=${OUT:-$build/faults-results}

# The whole script runs under `timeout`, so that it always ends; the TERM it sends when the bound
# passes ends the command in flight and prints the table of what ran.
if [[ -z ${JEX_FAULTS_BOUNDED:-} ]]; then
  export JEX_FAULTS_BOUNDED=1
  exec timeout -k 60 "$((max_minutes * 60))" bash "$0" "$@"
fi

bin="$build/bin"
tools="$build/tests/tools/bin"
for f in "$bin/jex-package" "$bin/jex" "$bin/sandbox" "$tools/tolvan" "$tools/zub" "$tools/brek" \
  "$tools/plon" "$tools/hurlex"; do
  [[ -x $f ]] || {
    echo "missing $f (build jex-package jex sandbox standin_tolvan standin_zub standin_brek" \
      "standin_plon standin_hurlex)" >&2
    exit 1
  }
done
command -v kubectl >/dev/null || { echo "kubectl not found" >&2; exit 1; }
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh" # median

all_faults=(none error-0.1 error-0.3 latency-100ms latency-500ms watch-3-events watch-1s stalled)
IFS=, read -r -a faults <<<"${FAULTS:-$(IFS=,; echo "${all_faults[*]}")}"
for f in "${faults[@]}"; do
  [[ " ${all_faults[*]} " == *" $f "* ]] || { echo "unknown fault '$f' (${all_faults[*]})" >&2; exit 1; }
done
commands=("repository add" "repository update" "repository kick" "install" "installed update"
  "installed kick" "installed delete" "repository delete")

work=$(mktemp -d "${TMPDIR:-/tmp}/jex-faults.XXXXXX")
rm -rf "$out/logs"
rm -f "$out/runs.tsv" "$out/left.txt" "$out/table.md"
mkdir -p "$out/logs" "$work/home"
export HOME="$work/home" KUBECACHEDIR="$work/kubecache" TZ=UTC
export PATH="$tools:$bin:$PATH"
unset KUBECONFIG JEX_KUBECONFIG_YAML JEX_KUBECONFIG_CONTEXT JEX_NAMESPACE
unset SANDBOX_FAULT_ERROR_RATE SANDBOX_FAULT_LATENCY SANDBOX_FAULT_WATCH_MAX_EVENTS \
  SANDBOX_FAULT_WATCH_MAX_DURATION
sandbox_pid=
child_pid=
script_start=$EPOCHREALTIME

stop_sandbox() {
  [[ -n $sandbox_pid ]] || return 0
  kill -CONT "$sandbox_pid" 2>/dev/null
  kill -TERM "$sandbox_pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$sandbox_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$sandbox_pid" 2>/dev/null
  wait "$sandbox_pid" 2>/dev/null
  sandbox_pid=
}
cleanup() {
  [[ -n $child_pid ]] && kill -TERM "$child_pid" 2>/dev/null
  stop_sandbox
  rm -rf "$work"
}
trap cleanup EXIT
bounded=0
trap 'bounded=1; echo "faults: stopped by SIGTERM (the bound of $max_minutes minutes passed, or a kill)" >&2; report; exit 124' TERM
trap 'echo; echo "faults: interrupted" >&2; exit 130' INT

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# sandbox_args FAULT: the sandbox's switches for one row.
sandbox_args() {
  case $1 in
    error-0.1) echo --fault-error-rate 0.1 ;;
    error-0.3) echo --fault-error-rate 0.3 ;;
    latency-100ms) echo --fault-latency 100ms ;;
    latency-500ms) echo --fault-latency 500ms ;;
    watch-3-events) echo --fault-watch-max-events 3 ;;
    watch-1s) echo --fault-watch-max-duration 1s ;;
  esac
}

# start_sandbox FAULT: a fresh sandbox with registry and controller; sets kc, registry.
start_sandbox() {
  local dir="$work/$1"
  mkdir -p "$dir"
  kc="$dir/kubeconfig"
  # shellcheck disable=SC2046
  "$bin/sandbox" --kubeconfig "$kc" --port 0 --registry --controller $(sandbox_args "$1") \
    >"$dir/sandbox.out" 2>"$dir/sandbox.err" &
  sandbox_pid=$!
  for _ in $(seq 1 300); do
    [[ $(grep -c . "$dir/sandbox.out" 2>/dev/null) -ge 2 ]] && break
    kill -0 "$sandbox_pid" 2>/dev/null || break
    sleep 0.1
  done
  registry=$(sed -n 's/^registry: //p' "$dir/sandbox.out")
  if [[ -z $registry || ! -s $kc ]]; then
    echo "faults: the sandbox did not start:" >&2
    cat "$dir/sandbox.err" >&2
    exit 1
  fi
  export JEX_KUBECONFIG="$kc"
}

# kube ARGS...: kubectl against the sandbox; an error other than "not found" (the sandbox injects
# them when its error rate is on) is tried again, up to eight times.
kube() {
  local attempt o status
  for attempt in 1 2 3 4 5 6 7 8; do
    o=$(timeout 60 kubectl --kubeconfig "$kc" --request-timeout=20s "$@" 2>"$work/kubectl.err")
    status=$?
    if ((status == 0)) || grep -q NotFound "$work/kubectl.err" || ((attempt == 8)); then
      [[ -n $o ]] && printf '%s\n' "$o"
      return "$status"
    fi
    sleep 0.5
  done
}

# author: a package (a templated ConfigMap), released with a repository holding it at 1.0.0 and
# again at 1.0.1 into the sandbox's registry. Contacts no API server, so no fault touches it.
author() {
  local dir="$work/author" log="$work/author.log"
  rm -rf "$dir"
  mkdir -p "$dir/pkg/config" "$dir/repo"
  cat >"$dir/pkg/config/values.yml" <<'EOF'
#@data/values-schema
greeting: hello
EOF
  cat >"$dir/pkg/config/configmap.yml" <<'EOF'
apiVersion: v1
kind: ConfigMap
metadata:
  name: demo-greeting
data:
  greeting: (@= data.values.greeting @)
EOF
  {
    printf 'demo.corp.com\n\nconfig\n' | jex package init --chdir "$dir/pkg" &&
      printf '%s\n' "$registry/demo/demo-package" |
      jex package release --chdir "$dir/pkg" --version 1.0.0 --repo-output "$dir/repo" &&
      printf 'demo-repository.corp.com\n%s\n' "$registry/demo/demo-repository" |
      jex package repository release --chdir "$dir/repo" --version 1.0.0 &&
      printf 'demo-repository.corp.com\n%s\n' "$registry/demo/demo-repository" |
      jex package repository release --chdir "$dir/repo" --version 1.0.1
  } >"$log" 2>&1 || { echo "faults: authoring the package failed:" >&2; cat "$log" >&2; exit 1; }
  printf 'greeting: hello from the loop\n' >"$work/values.yml"
  printf 'greeting: updated by the loop\n' >"$work/values2.yml"
}

# args_of COMMAND NS TIMEOUT: the command line of one step of the loop.
args_of() {
  local t=(-n "$2" --wait-timeout "$3" --yes) url="$registry/demo/demo-repository"
  case $1 in
    "repository add") echo repository add demo-repository --url "$url:1.0.0" "${t[@]}" ;;
    "repository update") echo repository update demo-repository --url "$url:1.0.1" "${t[@]}" ;;
    "repository kick") echo repository kick demo-repository "${t[@]}" ;;
    "install") echo install demo -p demo.corp.com --version 1.0.0 --values-file "$work/values.yml" "${t[@]}" ;;
    "installed update") echo installed update demo --values-file "$work/values2.yml" "${t[@]}" ;;
    "installed kick") echo installed kick demo "${t[@]}" ;;
    "installed delete") echo installed delete demo "${t[@]}" ;;
    "repository delete") echo repository delete demo-repository "${t[@]}" ;;
  esac
}

# check_after COMMAND NS: the command's effect, checked after it said it succeeded: the controller
# reports the object reconciled at its current generation and not paused (or it is gone), and
# what was deployed is what the command asked for. Prints what is wrong, nothing when all is well.
check_after() {
  local ns=$2 v
  settled "$1" "$ns" || case $1 in
    *delete) echo "still there" ;;
    *) echo "not reconciled at its generation, or paused" ;;
  esac
  case $1 in
    "repository add" | "repository update" | "repository kick")
      v=$(kube get packages.data.packaging.ostrim.dev demo.corp.com.1.0.0 -n "$ns" -o name 2>/dev/null)
      [[ -n $v ]] || echo "no Package demo.corp.com.1.0.0" ;;
    "install" | "installed update")
      local want="hello from the loop"
      [[ $1 == "installed update" ]] && want="updated by the loop"
      v=$(kube get configmap demo-greeting -n "$ns" -o 'jsonpath={.data.greeting}')
      [[ $v == "$want" ]] || echo "deployed greeting '$v'" ;;
  esac
  return 0
}

# settled COMMAND NS: succeeds once the controller has finished what the command started (used
# after a stalled run, so that the next step starts from the state the loop expects).
settled() {
  local ns=$2 v
  case $1 in
    repository\ add | repository\ update | repository\ kick)
      v=$(kube get packagerepositories.packaging.ostrim.dev demo-repository -n "$ns" -o \
        'jsonpath={.metadata.generation}/{.status.observedGeneration}/{.spec.paused}/{.status.conditions[?(@.type=="ReconcileSucceeded")].status}')
      [[ $v =~ ^([0-9]+)/([0-9]+)/(false)?/True$ && ${BASH_REMATCH[1]} == "${BASH_REMATCH[2]}" ]] ;;
    install | installed\ update | installed\ kick)
      v=$(kube get packageinstalls.packaging.ostrim.dev demo -n "$ns" -o \
        'jsonpath={.metadata.generation}/{.status.observedGeneration}/{.spec.paused}/{.status.conditions[?(@.type=="ReconcileSucceeded")].status}')
      [[ $v =~ ^([0-9]+)/([0-9]+)/(false)?/True$ && ${BASH_REMATCH[1]} == "${BASH_REMATCH[2]}" ]] ;;
    installed\ delete)
      ! kube get packageinstalls.packaging.ostrim.dev demo -n "$ns" -o name >/dev/null 2>&1 ;;
    repository\ delete)
      ! kube get packagerepositories.packaging.ostrim.dev demo-repository -n "$ns" -o name \
        >/dev/null 2>&1 ;;
  esac
}

# snapshot NS: the objects of the kinds the loop creates, in the namespace and (cluster roles and
# bindings) named after it, one "kind/name" a line, sorted.
snapshot() {
  local ns=$1
  {
    kube get packageinstalls.packaging.ostrim.dev,apps.plonctrl.r7mq.io,secrets,serviceaccounts,packagerepositories.packaging.ostrim.dev,packages.data.packaging.ostrim.dev,packagemetadatas.data.packaging.ostrim.dev,configmaps \
      -n "$ns" -o name
    kube get clusterroles,clusterrolebindings -o name | grep -- "/demo-$ns-"
  } | sort
}

# paused_objects NS: the PackageInstall and App of the loop that are paused.
paused_objects() {
  local ns=$1 kind
  for kind in packageinstalls.packaging.ostrim.dev apps.plonctrl.r7mq.io; do
    [[ $(kube get "$kind" demo -n "$ns" -o 'jsonpath={.spec.paused}' 2>/dev/null) == true ]] &&
      echo "${kind%%.*}/demo paused"
  done
}

# run_cmd FAULT RUN COMMAND NS: one timed run; appends a line to runs.tsv.
run_cmd() {
  local fault=$1 run=$2 cmd=$3 ns=$4 log wait_timeout=60s limit=$cmd_timeout
  [[ $fault == stalled ]] && wait_timeout=5s limit=30
  log="$work/cmd.log"
  local -a args
  read -r -a args <<<"$(args_of "$cmd" "$ns" "$wait_timeout")"
  local start end rc stopped=-
  start=$EPOCHREALTIME
  if [[ $fault == stalled ]]; then
    # The server stops answering the moment the command says it begins to wait: its output comes
    # through a pipe read line by line, so the stop follows the line within a fraction of a
    # millisecond instead of a polling interval.
    rm -f "$work/out.fifo"
    mkfifo "$work/out.fifo"
    timeout -k 5 "$limit" "$bin/jex" package "${args[@]}" </dev/null >"$work/out.fifo" 2>&1 &
    child_pid=$!
    stopped=no
    : >"$log"
    local line
    while IFS= read -r line; do
      if [[ $stopped == no && $line == *Waiting* ]]; then
        kill -STOP "$sandbox_pid" && stopped=yes
      fi
      printf '%s\n' "$line" >>"$log"
    done <"$work/out.fifo"
  else
    timeout -k 5 "$limit" "$bin/jex" package "${args[@]}" </dev/null >"$log" 2>&1 &
    child_pid=$!
  fi
  wait "$child_pid"
  rc=$?
  end=$EPOCHREALTIME
  child_pid=
  [[ $fault == stalled ]] && kill -CONT "$sandbox_pid"
  local took note=""
  took=$(secs "$start" "$end")
  ((rc == 124 || rc == 137)) && note="killed at ${limit}s"
  local ok=0
  if [[ $fault == stalled ]]; then
    if [[ $stopped == no ]]; then
      note="ended before the stall (exit $rc)"
    elif ((rc == 0)); then
      note="succeeded before the stall took effect"
    elif ((rc == 1)) && awk -v t="$took" 'BEGIN { exit !(t <= 10) }'; then
      if grep -qi "timed out" "$log"; then
        ok=1
      else
        note="exit 1 in time, but the error is not the timeout's"
      fi
    elif [[ -z $note ]]; then
      note="exit $rc after ${took}s"
    fi
    local calm=0
    for _ in $(seq 1 60); do
      settled "$cmd" "$ns" && calm=1 && break
      sleep 1
    done
    ((calm)) || note="${note:+$note; }did not settle in 60 s after SIGCONT"
  elif ((rc == 0)); then
    local wrong
    wrong=$(check_after "$cmd" "$ns" | paste -sd ';')
    if [[ -z $wrong ]]; then ok=1; else note="exit 0 but $wrong"; fi
  elif [[ -z $note ]]; then
    note="exit $rc"
  fi
  local kept="$out/logs/$fault-$run-${cmd// /-}.log"
  {
    echo "# $fault run $run: jex package ${args[*]}"
    echo "# exit $rc after ${took}s${note:+: $note}"
    cat "$log"
  } >"$kept"
  ((ok)) || echo "  $cmd: $note (${took}s; output in $kept)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$fault" "$run" "$cmd" "$ok" "$took" "$rc" "$note" \
    >>"$out/runs.tsv"
}

# loop FAULT RUN: the eight commands in a fresh namespace, then what they left behind.
loop() {
  local fault=$1 run=$2 ns cmd
  ns="faults-$run"
  kube create namespace "$ns" >/dev/null || { echo "faults: cannot create namespace $ns" >&2; exit 1; }
  snapshot "$ns" >"$work/before"
  for cmd in "${commands[@]}"; do
    run_cmd "$fault" "$run" "$cmd" "$ns"
    if [[ $cmd == "installed update" || $cmd == "installed kick" ]]; then
      paused_objects "$ns" | sed "s|^|after $cmd: |" >>"$work/paused-$fault"
    fi
  done
  snapshot "$ns" | comm -13 "$work/before" - >"$work/left"
  paused_objects "$ns" | sed "s|^|at the end: |" >>"$work/paused-$fault"
  local left_now
  left_now=$(wc -l <"$work/left")
  cp "$work/left" "$work/lasting"
  if ((left_now > 0)); then
    # Did the controller still remove it, or is it there for good?
    for _ in $(seq 1 15); do
      sleep 2
      snapshot "$ns" | comm -13 "$work/before" - >"$work/lasting"
      [[ -s $work/lasting ]] || break
    done
  fi
  {
    echo "$fault run $run (namespace $ns): left at the end: $left_now, after 30 s: $(wc -l <"$work/lasting")"
    sed 's/^/  /' "$work/left"
  } >>"$out/left.txt"
  printf '%s %s\n' "$left_now" "$(wc -l <"$work/lasting")" >>"$work/left-$fault"
  sed 's/^/1 /' "$work/left" >>"$work/left-kinds-$fault"
}

# kinds FILE: "Kind ×N, ..." of the objects in the file (lines "1 kind/name").
kinds() {
  [[ -s $1 ]] || { echo "none"; return; }
  awk '{ split($2, p, "/"); k = p[1]; sub(/\..*/, "", k); n[k]++ }
    END { s = ""; for (k in n) s = s (s == "" ? "" : ", ") k " ×" n[k]; print s }' "$1"
}

# report: the table of what ran, to standard output and table.md.
report() {
  [[ -s $out/runs.tsv ]] || { echo "faults: nothing ran"; return; }
  {
    echo "RUNS=$runs, $(date -u +%Y-%m-%d), $(nproc) cores, $(secs "$script_start" "$EPOCHREALTIME")s in all$(
      ((bounded)) && echo ", stopped by SIGTERM before the end")"
    echo
    echo "| fault | command | runs | ok | median s | max s | failures |"
    echo "|---|---|---|---|---|---|---|"
    local fault cmd
    for fault in "${faults[@]}"; do
      for cmd in "${commands[@]}"; do
        awk -F'\t' -v f="$fault" -v c="$cmd" '$1 == f && $3 == c' "$out/runs.tsv" >"$work/sel"
        [[ -s $work/sel ]] || continue
        local n ok med max notes
        n=$(wc -l <"$work/sel")
        ok=$(awk -F'\t' '{ s += $4 } END { print s }' "$work/sel")
        # shellcheck disable=SC2046
        med=$(median $(cut -f5 "$work/sel"))
        max=$(cut -f5 "$work/sel" | sort -n | tail -n1)
        notes=$(awk -F'\t' '$7 != "" { print $7 }' "$work/sel" | sort | uniq -c |
          awk '{ c = $1; $1 = ""; sub(/^ /, ""); print (c > 1 ? c "× " : "") $0 }' | paste -sd ';' |
          sed 's/;/; /g')
        echo "| $fault | $cmd | $n | $ok | $med | $max | ${notes:-} |"
      done
    done
    echo
    echo "At a glance: runs that succeeded / runs, median (max) seconds."
    echo
    awk -F'\t' '
      function sorted_median(k, v, m, a, b, x) {
        m = split(secs[k], v, " ")
        for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (v[b] + 0 < v[a] + 0) { x = v[a]; v[a] = v[b]; v[b] = x }
        return v[int((m + 1) / 2)] " (" v[m] ")"
      }
      { k = $1 SUBSEP $3; n[k]++; ok[k] += $4; secs[k] = secs[k] " " $5
        if (!($1 in fs)) { fs[$1] = 1; f[++nf] = $1 }
        if (!($3 in cs)) { cs[$3] = 1; c[++nc] = $3 } }
      END {
        h = "| command |"; r = "|---|"
        for (i = 1; i <= nf; i++) { h = h " " f[i] " |"; r = r "---|" }
        print h; print r
        for (j = 1; j <= nc; j++) {
          line = "| `" c[j] "` |"
          for (i = 1; i <= nf; i++) {
            k = f[i] SUBSEP c[j]
            line = line (k in n ? " " ok[k] "/" n[k] ", " sorted_median(k) " |" : " |")
          }
          print line
        }
      }' "$out/runs.tsv"
    echo
    echo "| fault | loops | left at the end (objects) | still there 30 s later | paused |"
    echo "|---|---|---|---|---|"
    for fault in "${faults[@]}"; do
      [[ -s $work/left-$fault ]] || continue
      local loops now later paused
      loops=$(wc -l <"$work/left-$fault")
      now=$(awk '{ s += $1 } END { print s }' "$work/left-$fault")
      later=$(awk '{ s += $2 } END { print s }' "$work/left-$fault")
      paused=$(sort "$work/paused-$fault" 2>/dev/null | uniq -c |
        awk '{ c = $1; $1 = ""; sub(/^ /, ""); print c "× " $0 }' | paste -sd ';' | sed 's/;/; /g')
      echo "| $fault | $loops | $now ($(kinds "$work/left-kinds-$fault")) | $later | ${paused:-none} |"
    done
  } | tee "$out/table.md"
}

echo "faults: RUNS=$runs, rows: ${faults[*]}; results in $out"
for fault in "${faults[@]}"; do
  start_sandbox "$fault"
  author
  echo "faults: $fault (sandbox $(head -n1 "$work/$fault/sandbox.out"), registry $registry)"
  : >"$work/paused-$fault"
  for run in $(seq 1 "$runs"); do loop "$fault" "$run"; done
  stop_sandbox
done
echo
report

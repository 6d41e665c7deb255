#!/usr/bin/env bash
# The lab self-check's figures: wall time of `kovra-zuzi --selfcheck` natively
# and under Wine (median of RUNS, default 10), peak memory, and what REPEAT
# runs in a row (default 200, both natively and under Wine: REPEAT, WINE_REPEAT) leave
# behind: processes, descriptors, listening sockets, temporary files and
# exchange files, counted before and after. The machine's load is printed
# before and after, since other builds share it.
#
# Expects both trees built (scripts/run-main builds them). Usage:
#   bench/selfcheck_bench.sh [native|wine|both]
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
which=${1:-both}
RUNS=${RUNS:-10}
REPEAT=${REPEAT:-200}
WINE_REPEAT=${WINE_REPEAT:-200}
native_exe=build/native/bin/kovra-zuzi
wine_exe=build/windows/bin/kovra-zuzi.exe

work=$(mktemp -d /tmp/kovra-selfcheck-bench.XXXXXX)
export LOCALAPPDATA="$work/localappdata" TMPDIR="$work/tmp"
mkdir -p "$LOCALAPPDATA" "$TMPDIR"
cleanup() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# One timed run: prints "<seconds> <peak RSS kB of the child tree> <exit code>".
timed() {
  python3 - "$@" <<'EOF'
import resource, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
dt = time.monotonic() - t0
print(f"{dt:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss} {p.returncode}")
EOF
}

# Median seconds, max RSS and failures of RUNS timed runs of "$@".
measure() {
  local label=$1
  shift
  local times=() rss=0 failed=0
  for _ in $(seq "$RUNS"); do
    read -r t m rc < <(timed "$@")
    times+=("$t")
    [ "$m" -gt "$rss" ] && rss=$m
    [ "$rc" -ne 0 ] && failed=$((failed + 1))
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
  echo "$label: median ${median} s of $RUNS runs (min $(printf '%s\n' "${times[@]}" | sort -n | head -1) s, max $(printf '%s\n' "${times[@]}" | sort -n | tail -1) s), peak RSS ${rss} kB, failed runs $failed"
}

exchange_dir() { echo "$1/KOVRA Zuzi/exchange"; }

# What a run could leave behind, as one line of counts.
leftovers() {
  local exchange=$1
  local procs shells fds listen tmpfiles exfiles
  procs=$(pgrep -c -f 'kovra-zuzi(\.exe)? --selfcheck' || true)
  shells=$(pgrep -c -f -- '--noprofile --norc -i|WindowsPowerShell.v1\.0.powershell\.exe' || true)
  fds=0
  for p in $(pgrep -f 'kovra-zuzi(\.exe)? --selfcheck' || true); do
    fds=$((fds + $(ls "/proc/$p/fd" 2>/dev/null | wc -l)))
  done
  listen=$(ss -Hltn 'src 127.0.0.1' 2>/dev/null | wc -l)
  tmpfiles=$(find "$TMPDIR" ${WINE_TEMP:+"$WINE_TEMP"} -mindepth 1 2>/dev/null | wc -l)
  exfiles=$(find "$exchange" -mindepth 1 2>/dev/null | wc -l)
  echo "kovra processes=$procs probe shells=$shells their descriptors=$fds listening 127.0.0.1 sockets=$listen temporary files=$tmpfiles exchange files=$exfiles"
}

repeat_runs() {
  local label=$1 count=$2 exchange=$3
  shift 3
  echo "$label before $count runs: $(leftovers "$exchange")"
  local failed=0
  for _ in $(seq "$count"); do
    "$@" >/dev/null 2>&1 || failed=$((failed + 1))
  done
  echo "$label after  $count runs: $(leftovers "$exchange") (failed runs $failed)"
}

if [ "$which" = native ] || [ "$which" = both ]; then
  measure "native wall time" "$native_exe" --selfcheck
  repeat_runs "native" "$REPEAT" "$(exchange_dir "$LOCALAPPDATA")" "$native_exe" --selfcheck
  echo "native report files written: $(find "$LOCALAPPDATA/KOVRA Zuzi" -maxdepth 1 -name 'selfcheck-*.log' | wc -l)"
fi

if [ "$which" = wine ] || [ "$which" = both ]; then
  # A throw-away prefix with the stand-in console program at the PowerShell
  # path (Wine has no Windows PowerShell; the stand-in answers the probe).
  export WINEPREFIX="$work/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot --init >/dev/null 2>&1 || true
  shell_dir="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0"
  mkdir -p "$shell_dir"
  cp build/windows/bin/proc_child.exe "$shell_dir/powershell.exe"
  wine_local="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
  WINE_TEMP="$wine_local/Temp"
  # One warm-up run, so the figures are of a running wineserver (as in the
  # test suites) and not of the prefix's first start.
  wine "$wine_exe" --selfcheck >/dev/null 2>&1
  measure "Wine wall time" wine "$wine_exe" --selfcheck
  repeat_runs "Wine" "$WINE_REPEAT" "$(exchange_dir "$wine_local")" wine "$wine_exe" --selfcheck
fi

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

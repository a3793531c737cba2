#!/usr/bin/env bash
# Measures Quillfen's gateway and the reference peer (a hook logger written
# with Node's http module and better-sqlite3) in the same run, one after the
# other for each measurement, and prints one table with both and their
# ratios. The machine is shared and noisy: the ratios are what to read; the
# absolute numbers move from run to run.
#
# Usage: side_by_side.sh BUILD_DIR [--quick] [--duration S] [--rounds N]
#                                  [--wal-seconds S]
#   --quick          short runs (3 s, one round, 10 s for the WAL)
#   --duration S     seconds of each load run (default 10)
#   --rounds N       load runs per server and client count, alternating
#                    which server goes first (default 3; medians reported)
#   --wal-seconds S  length of the sustained run whose write-ahead log is
#                    weighed (default 60; also QUILLFEN_BENCH_WAL_SECONDS)
# Environment: QUILLFEN_PEERS_DIR, the folder of the reference peers
# (default ../shared/peers beside the repository).
#
# The table also goes into BUILD_DIR/side-by-side.txt. BUILD_DIR must hold
# the built bench tools (the CMake target benchmarks);
# wrk, node and npm must be installed (scripts/bench sees to that).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:?usage: side_by_side.sh BUILD_DIR [options]}
build=$(cd "$build" && pwd)
shift
duration=10
rounds=3
wal_seconds=${QUILLFEN_BENCH_WAL_SECONDS:-60}
while [ $# -gt 0 ]; do
  case $1 in
    --quick) duration=3; rounds=1; wal_seconds=10 ;;
    --duration) duration=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --wal-seconds) wal_seconds=$2; shift ;;
    *) echo "side_by_side.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

peers=${QUILLFEN_PEERS_DIR:-$root/../shared/peers}
if [ ! -f "$peers/node-hook-logger/server.js" ] || [ ! -f "$peers/wrk-bash-hook.lua" ]; then
  echo "side_by_side.sh: no reference peer in $peers (set QUILLFEN_PEERS_DIR)" >&2
  exit 1
fi
peers=$(cd "$peers" && pwd)
tools=$build/bench
for tool in quillfen_bench_gateway quillfen_bench_probe quillfen_bench_loris quillfen_bench_db; do
  [ -x "$tools/$tool" ] || { echo "side_by_side.sh: $tools/$tool is not built" >&2; exit 1; }
done
probe=$tools/quillfen_bench_probe
hook_script=$peers/wrk-bash-hook.lua

# The peer runs from a copy outside the repository's tracked files, with its
# own node_modules; npm ci runs again only when its lock file changed.
peer_dir=$build/peer-node-hook-logger
if ! cmp -s "$peers/node-hook-logger/package-lock.json" "$peer_dir/package-lock.json" ||
   [ ! -d "$peer_dir/node_modules/better-sqlite3" ]; then
  echo "installing the reference peer's packages into $peer_dir"
  rm -rf "$peer_dir"
  mkdir -p "$peer_dir"
  cp "$peers/node-hook-logger/package.json" "$peers/node-hook-logger/package-lock.json" "$peer_dir/"
  (cd "$peer_dir" && npm ci --no-audit --no-fund >/dev/null)
fi
cp "$peers/node-hook-logger/server.js" "$peer_dir/server.js"

work=$(mktemp -d "$build/side-by-side.XXXXXX")
servers=()  # PIDs of the servers and tools this script started
cleanup() {
  for pid in "${servers[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

log() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---- servers ------------------------------------------------------------
# start_server KIND NAME [HOME]: starts Quillfen ("quillfen") or the peer
# ("peer") and sets pid_NAME, port_NAME and db_NAME.
start_server() {
  local kind=$1 name=$2 home=${3:-$work/$2} pid port=""
  mkdir -p "$home"
  if [ "$kind" = quillfen ]; then
    "$tools/quillfen_bench_gateway" "$home" >"$home/port" 2>"$home/stderr" &
    pid=$!
    # The start re-assesses the stored rows first: allow a filled file time.
    for _ in $(seq 1200); do
      port=$(head -n1 "$home/port" 2>/dev/null || true)
      [ -n "$port" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    printf -v "db_$name" '%s' "$home/.quillfen/logs.db"
  else
    port=$("$probe" free-port)
    node "$peer_dir/server.js" "$port" "$home/peer.db" >"$home/stdout" 2>"$home/stderr" &
    pid=$!
    printf -v "db_$name" '%s' "$home/peer.db"
  fi
  servers+=("$pid")
  if [ -z "$port" ] || ! "$probe" wait "$port" 30; then
    echo "side_by_side.sh: $kind did not start:" >&2
    cat "$home/stderr" >&2
    exit 1
  fi
  printf -v "pid_$name" '%s' "$pid"
  printf -v "port_$name" '%s' "$port"
}

stop_server() {
  local pid_var=pid_$1
  local pid=${!pid_var}
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget "$pid"
}

# Drops a PID that has ended from the list that cleanup stops.
forget() {
  local kept=() p
  for p in "${servers[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  servers=("${kept[@]}")
}

# ---- measuring helpers --------------------------------------------------
# The value of KEY in a line of key=value pairs.
kv() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p" | head -n1; }

# utime + stime of a process, in clock ticks (all its threads).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
ticks_per_second=$(getconf CLK_TCK)

# Rows in the database once it stops growing: a server may still be writing
# calls that it has answered.
settled_rows() {
  local db=$1 last now
  last=$("$tools/quillfen_bench_db" count "$db")
  for _ in $(seq 25); do
    sleep 0.2
    now=$("$tools/quillfen_bench_db" count "$db")
    [ "$now" = "$last" ] && break
    last=$now
  done
  echo "$last"
}

run_wrk() {  # run_wrk PORT CLIENTS SECONDS -> the wrk: line
  local threads=$(($2 < 2 ? 1 : 2))
  QUILLFEN_WRK_SCRIPT=$hook_script wrk -t"$threads" -c"$2" -d"$3"s --timeout 10s --latency \
    -s "$here/wrk_report.lua" -H 'Connection: close' "http://127.0.0.1:$1/hooks/claude" |
    grep '^wrk:'
}

failed_calls() {  # failed_calls WRK_LINE
  echo $(( $(kv "$1" connect) + $(kv "$1" read) + $(kv "$1" write) + $(kv "$1" timeout) + $(kv "$1" status) ))
}

# load NAME CLIENTS SECONDS: one load run; appends its figures to the lists
# rate_NAME_CLIENTS, p50_..., p99_..., cpu_..., failed_...
load() {
  local name=$1 clients=$2 seconds=$3
  local pid_var=pid_$name port_var=port_$name db_var=db_$name
  local rows0 cpu0 line rows1 cpu1 stored
  rows0=$("$tools/quillfen_bench_db" count "${!db_var}")
  cpu0=$(cpu_ticks "${!pid_var}")
  line=$(run_wrk "${!port_var}" "$clients" "$seconds")
  rows1=$(settled_rows "${!db_var}")
  cpu1=$(cpu_ticks "${!pid_var}")
  stored=$((rows1 - rows0))
  append "rate_${name}_$clients" "$(awk -v r="$stored" -v d="$(kv "$line" duration_s)" 'BEGIN { printf "%.1f", (d > 0 ? r / d : 0) }')"
  append "p50_${name}_$clients" "$(kv "$line" p50_ms)"
  append "p99_${name}_$clients" "$(kv "$line" p99_ms)"
  append "cpu_${name}_$clients" "$(awk -v t="$((cpu1 - cpu0))" -v hz="$ticks_per_second" -v r="$stored" 'BEGIN { printf "%.4f", (r > 0 ? t * 1000 / hz / r : 0) }')"
  append "failed_${name}_$clients" "$(failed_calls "$line")"
  log "  $name, $clients clients: $stored rows stored; $line"
}

declare -A lists
append() { lists[$1]="${lists[$1]:-} $2"; }
median() {  # median LIST_NAME
  tr ' ' '\n' <<<"${lists[$1]:-}" | { grep . || true; } | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
sum() { tr ' ' '\n' <<<"${lists[$1]:-}" | awk '{ s += $1 } END { print s + 0 }'; }

# ---- the measurements ---------------------------------------------------
started_at=$(date +%s)
log "hook calls: ${rounds} round(s) of ${duration} s per server and client count"
start_server quillfen q
start_server peer p
run_wrk "$port_q" 8 1 >/dev/null  # warm-up: first connections, the peer's JIT
run_wrk "$port_p" 8 1 >/dev/null
for clients in 1 8 64; do
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order="q p"; else order="p q"; fi
    for name in $order; do load "$name" "$clients" "$duration"; done
  done
done

log "a lone call after 1 s idle, 5 times each"
idle_q=$("$probe" idle-hook "$port_q" 5 1000)
idle_p=$("$probe" idle-hook "$port_p" 5 1000)
log "  q: $idle_q"
log "  p: $idle_p"
stop_server q
stop_server p

# A fresh pair: 600 slow connections, then hook calls from one more client.
loris_connections=600
for name in q p; do
  kind=quillfen; [ "$name" = p ] && kind=peer
  start_server "$kind" "loris_$name"
  port_var=port_loris_$name
  log "$loris_connections slow-loris connections on $kind"
  "$tools/quillfen_bench_loris" "${!port_var}" "$loris_connections" 3000 >"$work/loris_$name.out" &
  loris_pid=$!
  servers+=("$loris_pid")
  for _ in $(seq 150); do
    grep -q '^ready' "$work/loris_$name.out" && break
    sleep 0.1
  done
  sleep 1
  line=$("$probe" hooks "${!port_var}" "$duration")
  kill -TERM "$loris_pid"
  wait "$loris_pid" || true
  forget "$loris_pid"
  printf -v "loris_calls_$name" '%s' "$line"
  printf -v "loris_end_$name" '%s' "$(tail -n1 "$work/loris_$name.out")"
  log "  client: $line"
  log "  slow connections: $(tail -n1 "$work/loris_$name.out")"
  stop_server "loris_$name"
done

# A fresh pair: the write-ahead log after a sustained run at 8 clients,
# weighed while the server still runs (a server's last close may remove it).
for name in q p; do
  kind=quillfen; [ "$name" = p ] && kind=peer
  start_server "$kind" "wal_$name"
  port_var=port_wal_$name db_var=db_wal_$name
  log "sustained ${wal_seconds} s at 8 clients on $kind"
  line=$(run_wrk "${!port_var}" 8 "$wal_seconds")
  rows=$(settled_rows "${!db_var}")
  wal_bytes=$(stat -c %s "${!db_var}-wal" 2>/dev/null || echo 0)
  printf -v "wal_mib_$name" '%s' "$(awk -v b="$wal_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')"
  log "  $rows rows, WAL $wal_bytes bytes; $line"
  stop_server "wal_$name"
done

# Quillfen alone (the peer has no list API): pages of the log list over a
# large file, filled through the program's own schema code.
log "filling 100,000 rows (300 of 1 MiB) for the log list"
mkdir -p "$work/list/.quillfen"
"$tools/quillfen_bench_db" fill "$work/list/.quillfen/logs.db" 100000 300 >/dev/null
start_server quillfen list "$work/list"
page=$("$probe" get "$port_list" '/logs?limit=200' 20 30)
search=$("$probe" get "$port_list" '/logs?search=rollout&limit=200' 10 60)
log "  page:   $page"
log "  search: $search"
stop_server list
elapsed=$(( $(date +%s) - started_at ))

# ---- the table ------------------------------------------------------------
passed=0
failed=0
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
# holds A OP B: 1 when the comparison holds, 0 when not, "-" without data.
holds() {
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    if (a == "-" || b == "-") { print "-"; exit }
    a += 0; b += 0
    if (op == "<=") r = a <= b; else if (op == ">=") r = a >= b; else if (op == "<") r = a < b; else r = a == b
    print r ? 1 : 0 }'
}

# row LABEL QUILLFEN PEER RATIO TARGET [HOLDS]: one line of the table; HOLDS
# (from holds) becomes the verdict and is counted.
row() {
  local verdict=""
  case ${6:-} in
    1) verdict=pass; passed=$((passed + 1)) ;;
    0) verdict=FAIL; failed=$((failed + 1)) ;;
    -) verdict="no data"; failed=$((failed + 1)) ;;
  esac
  printf '%-34s %12s %12s %9s  %-16s %s\n' "$1" "$2" "$3" "$4" "$5" "$verdict"
}

# The table goes to standard output and into BUILD_DIR/side-by-side.txt.
{
echo
echo "Quillfen (this tree, Release) and the reference peer (node-hook-logger in $peers), measured in the same run"
echo "hook calls: POST /hooks/claude, Bash with 2 KiB of output, one call per connection (wrk, Connection: close);"
echo "${rounds} run(s) of ${duration} s per server and client count, alternating which goes first; medians of the runs."
echo "calls/s and CPU count the rows stored (counted in each database afterwards), not wrk's answers."
echo
row "" "Quillfen" "peer" "Q/peer" "target" ""
row "----------------------------------" "------------" "------------" "---------" "----------------" ""
for clients in 1 8 64; do
  rq=$(median "rate_q_$clients"); rp=$(median "rate_p_$clients")
  aq=$(median "p50_q_$clients"); ap=$(median "p50_p_$clients")
  bq=$(median "p99_q_$clients"); bp=$(median "p99_p_$clients")
  cq=$(median "cpu_q_$clients"); cp=$(median "cpu_p_$clients")
  fq=$(sum "failed_q_$clients"); fp=$(sum "failed_p_$clients")
  case $clients in
    1)
      row "hook calls, 1 client: calls/s" "$rq" "$rp" "$(ratio "$rq" "$rp")" "" ""
      row "  p50 ms" "$aq" "$ap" "$(ratio "$aq" "$ap")" "Q/peer <= 2" "$(holds "$(ratio "$aq" "$ap")" "<=" 2)"
      row "  p99 ms" "$bq" "$bp" "$(ratio "$bq" "$bp")" "" ""
      ;;
    8)
      row "hook calls, 8 clients: calls/s" "$rq" "$rp" "$(ratio "$rq" "$rp")" "Q/peer >= 1.5" "$(holds "$(ratio "$rq" "$rp")" ">=" 1.5)"
      row "  p50 ms" "$aq" "$ap" "$(ratio "$aq" "$ap")" "" ""
      row "  p99 ms" "$bq" "$bp" "$(ratio "$bq" "$bp")" "Q <= peer" "$(holds "$bq" "<=" "$bp")"
      ;;
    64)
      row "hook calls, 64 clients: calls/s" "$rq" "$rp" "$(ratio "$rq" "$rp")" "Q/peer >= 2" "$(holds "$(ratio "$rq" "$rp")" ">=" 2)"
      row "  p50 ms" "$aq" "$ap" "$(ratio "$aq" "$ap")" "" ""
      row "  p99 ms" "$bq" "$bp" "$(ratio "$bq" "$bp")" "Q < 100 ms" "$(holds "$bq" "<" 100)"
      ;;
  esac
  row "  CPU ms per stored call" "$cq" "$cp" "$(ratio "$cq" "$cp")" "Q/peer <= 1.5" "$(holds "$(ratio "$cq" "$cp")" "<=" 1.5)"
  row "  failed calls (all runs)" "$fq" "$fp" "" "" ""
done
iq=$(kv "$idle_q" p50_ms); ip=$(kv "$idle_p" p50_ms)
row "lone call after 1 s idle: ms" "$iq" "$ip" "$(ratio "$iq" "$ip")" "Q < 1 ms" "$(holds "$iq" "<" 1)"
row "WAL after ${wal_seconds} s at 8 clients: MiB" "$wal_mib_q" "$wal_mib_p" "$(ratio "$wal_mib_q" "$wal_mib_p")" "Q < 64 MiB" "$(holds "$wal_mib_q" "<" 64)"
row "GET /logs, 200 of 100,000: p50 ms" "$(kv "$page" p50_ms)" "-" "" "Q < 50 ms" "$(holds "$(kv "$page" p50_ms)" "<" 50)"
row "  with search: p50 ms" "$(kv "$search" p50_ms)" "-" "" "Q < 500 ms" "$(holds "$(kv "$search" p50_ms)" "<" 500)"
lq=$(kv "$loris_calls_q" failed); lp=$(kv "$loris_calls_p" failed)
row "$loris_connections slow-loris open: refused calls" "$lq" "$lp" "" "Q: none" "$(holds "$lq" "==" 0)"
aq=$(kv "$loris_calls_q" p99_ms); ap=$(kv "$loris_calls_p" p99_ms)
# With no call answered there is no latency to judge.
[ "$(kv "$loris_calls_q" n)" = 0 ] && aq=-
[ "$(kv "$loris_calls_p" n)" = 0 ] && ap=-
row "  p99 ms of the other client" "$aq" "$ap" "$(ratio "$aq" "$ap")" "Q < 50 ms" "$(holds "$aq" "<" 50)"
row "  slow connections still open" "$(kv "$loris_end_q" open)" "$(kv "$loris_end_p" open)" "" "" ""
echo
echo "targets met: $passed of $((passed + failed)); measured in ${elapsed} s"
echo
echo "notes:"
echo "- lone call: median of 5 calls, each after 1 s without traffic, timed from connect until the server"
echo "  closed; slowest: Quillfen $(kv "$idle_q" max_ms) ms, peer $(kv "$idle_p" max_ms) ms"
echo "- GET /logs: $(kv "$page" n) page calls ($(kv "$page" failed) failed, $(kv "$page" bytes) bytes each), $(kv "$search" n) searches"
echo "  ($(kv "$search" failed) failed, $(kv "$search" bytes) bytes each); 300 rows of 1 MiB spread evenly, one among the newest 200;"
echo "  the search term matches 200 rows spread over the whole file"
echo "- slow loris: $loris_connections connections, one byte every 3 s each, reopened a second after the server"
echo "  closes one; the other client posts hook calls one after the other for ${duration} s; refused = calls"
echo "  not answered 2xx within 10 s; p99 of the answered calls, from connect until the server closed;"
echo "  answered: Quillfen $(kv "$loris_calls_q" n), peer $(kv "$loris_calls_p" n)"
echo "  Quillfen's slow connections: $loris_end_q"
echo "  peer's slow connections:     $loris_end_p"
} | tee "$build/side-by-side.txt"

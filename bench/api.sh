#!/usr/bin/env bash
# API throughput and latency under wrk, side by side with nginx serving the
# same bytes; idle memory and start-up time of the service.
#
#   bench/api.sh                 # 10 s per wrk run, 32 connections
#   DURATION=5s CONNECTIONS=64 STARTS=9 bench/api.sh
#
# Builds the Release executable (build-release, as scripts/run does), starts
# it in demo mode on a loopback port with a temporary data directory, creates
# 200 folders in the demo drive, then runs wrk against
#   /api/v1/health                      and nginx's copy of its answer
#   /api/v1/files?page_size=200         and nginx's copy of its answer
# one after the other. Everything it starts is stopped on exit. Prints a
# Markdown report; copy it into bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-2}
STARTS=${STARTS:-7}
FOLDERS=200

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "bench/api.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_BENCH=OFF \
  -DNIMBREL_CLIENT_ID= -DNIMBREL_CLIENT_SECRET= >/dev/null
cmake --build build-release -j2 --target nimbrel >/dev/null 2>&1 ||
  { echo "bench/api.sh: build failed (cmake --build build-release)" >&2; exit 1; }
BINARY=$PWD/build-release/nimbrel

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers may run as another user
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP_WORK:-} ]] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
unset NIMBREL_CLIENT_ID NIMBREL_CLIENT_SECRET  # demo mode

# A loopback port nobody answers on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
}

now_ns() { date +%s%N; }

# Starts nimbrel on $1 with data directory $2; sets NIMBREL_PID.
start_nimbrel() {
  "$BINARY" --data "$2" --host 127.0.0.1 --port "$1" 2>>"$WORK/nimbrel.log" &
  NIMBREL_PID=$!
  PIDS+=("$NIMBREL_PID")
}

# Polls $1 until it answers 200 (at most 5 s).
wait_ok() {
  local deadline=$(( $(date +%s) + 5 ))
  until [[ $(curl -s -o /dev/null -w '%{http_code}' "$1" || true) == 200 ]]; do
    (( $(date +%s) < deadline )) || { echo "bench/api.sh: $1 did not answer" >&2; exit 1; }
  done
}

# Polls until port $1 accepts connections (bash's /dev/tcp: no process per
# attempt), then waits for a 200 from $2.
wait_listening_ok() {
  local deadline=$(( $(date +%s) + 5 ))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    (( $(date +%s) < deadline )) || { echo "bench/api.sh: port $1 never opened" >&2; exit 1; }
  done
  wait_ok "$2"
}

cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# --- start-up time: launch to first 200 from /api/v1/health ----------------
# Restarts over an existing data directory (the first start writes config.yaml).
# Also the CPU time the process used until then, which the machine's load
# does not inflate.
startup_us=()
startup_cpu=()
for ((i = 0; i <= STARTS; i++)); do
  port=$(free_port)
  t0=$(now_ns)
  start_nimbrel "$port" "$WORK/startup"
  wait_listening_ok "$port" "http://127.0.0.1:$port/api/v1/health"
  t1=$(now_ns)
  if (( i > 0 )); then
    startup_us+=("$(( (t1 - t0) / 1000 ))")
    startup_cpu+=("$(cpu_ms "$NIMBREL_PID")")
  fi
  stop "$NIMBREL_PID"
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
startup_median_us=$(median "${startup_us[@]}")
startup_median_cpu=$(median "${startup_cpu[@]}")

# --- the service under test --------------------------------------------------
PORT=$(free_port)
BASE=http://127.0.0.1:$PORT
start_nimbrel "$PORT" "$WORK/data"
SERVICE_PID=$NIMBREL_PID
wait_ok "$BASE/api/v1/health"
sleep 1
idle_rss=$(rss_kib "$SERVICE_PID")

for ((i = 0; i < FOLDERS; i++)); do
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"parent_path\":\"/\",\"name\":\"bench-folder-$i\"}" "$BASE/api/v1/files/folder"
done
HEALTH_PATH=/api/v1/health
FILES_PATH="/api/v1/files?page_size=$FOLDERS"
mkdir -p "$WORK/www"
curl -sf "$BASE$HEALTH_PATH" >"$WORK/www/health.json"
curl -sf "$BASE$FILES_PATH" >"$WORK/www/files.json"
items=$(grep -o '"is_dir"' "$WORK/www/files.json" | wc -l)
(( items == FOLDERS )) || { echo "bench/api.sh: the files page has $items entries, want $FOLDERS" >&2; exit 1; }

# --- nginx with the same bodies -------------------------------------------------
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = $HEALTH_PATH { alias $WORK/www/health.json; }
    location = /api/v1/files { alias $WORK/www/files.json; }
  }
}
EOF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/logs/start.log" &
PIDS+=("$!")
wait_ok "http://127.0.0.1:$NGINX_PORT$HEALTH_PATH"
cmp -s <(curl -s "http://127.0.0.1:$NGINX_PORT$FILES_PATH") "$WORK/www/files.json" ||
  { echo "bench/api.sh: nginx does not serve the same files page" >&2; exit 1; }

# --- wrk ---------------------------------------------------------------------------
# Prints "requests/s p50_ms p99_ms" for one wrk run against $1.
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
      if (v ~ /s$/) return v * 1000; return v
    }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    /Non-2xx/ { bad = $NF }
    END { if (bad) print "non-2xx answers: " bad > "/dev/stderr"; printf "%.0f %.2f %.2f\n", rps, p50, p99 }'
}

row() {  # name path
  read -r o_rps o_p50 o_p99 < <(measure "$BASE$2")
  read -r n_rps n_p50 n_p99 < <(measure "http://127.0.0.1:$NGINX_PORT$2")
  printf '| %s | %s | %s / %s | %s | %s / %s | %.2f |\n' "$1" "$o_rps" "$o_p50" "$o_p99" \
    "$n_rps" "$n_p50" "$n_p99" "$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN { print a / b }')"
}

echo "## API (bench/api.sh)"
echo
echo "$(date -u +%Y-%m-%d), $(nproc) cores (load average $(cut -d' ' -f1 /proc/loadavg) at the end), wrk -t$THREADS -c$CONNECTIONS -d$DURATION on loopback, Release build, demo mode."
echo
echo "| endpoint | nimbrel req/s | p50 / p99 ms | nginx req/s | p50 / p99 ms | ratio |"
echo "|---|---|---|---|---|---|"
row "health ($(wc -c <"$WORK/www/health.json") B)" "$HEALTH_PATH"
row "files, $FOLDERS entries ($(wc -c <"$WORK/www/files.json") B)" "$FILES_PATH"
echo
loaded_rss=$(rss_kib "$SERVICE_PID")
hwm=$(hwm_kib "$SERVICE_PID")
awk -v idle="$idle_rss" -v loaded="$loaded_rss" -v hwm="$hwm" -v start="$startup_median_us" -v cpu="$startup_median_cpu" -v n="$STARTS" 'BEGIN {
  printf "| measure | value |\n|---|---|\n"
  printf "| idle RSS after start (VmRSS) | %.1f MiB |\n", idle / 1024
  printf "| RSS after the wrk runs (VmRSS / VmHWM) | %.1f / %.1f MiB |\n", loaded / 1024, hwm / 1024
  printf "| start-up to first 200 from /api/v1/health (median of %d) | %.1f ms |\n", n, start / 1000
  printf "| CPU time used by then (user + system, median) | %d ms |\n", cpu
}'

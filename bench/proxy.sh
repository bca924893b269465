#!/usr/bin/env bash
# Side-by-side comparison of the cloud-site proxy with nginx proxy_pass.
#
# Both proxies forward to the same loopback upstream (an nginx serving a
# small JSON answer and a 1 GiB file) and are measured in one run:
#   - small JSON answers: requests/s under wrk (keep-alive, 10 and 50
#     connections);
#   - one 1 GiB answer streamed through: MB/s with curl, and our VmHWM.
# Our proxy runs inside the nimbrel executable (demo mode, NIMBREL_SITE_URL
# pointed at the upstream), mounted at /app-nimbrel/api/v1/p as in service.
#
# Usage: bench/proxy.sh [--write]     (--write updates bench/README.md)
# Environment: NIMBREL_BIN (default: a Release build in build-release/),
#              DURATION (wrk seconds per round, default 8), ROUNDS (default 2).
# Everything started here listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-8}
rounds=${ROUNDS:-2}
write_readme=0
[[ ${1:-} == --write ]] && write_readme=1

for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "proxy.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

bin=${NIMBREL_BIN:-$root/build-release/nimbrel}
if [[ -z ${NIMBREL_BIN:-} ]]; then
  cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release \
    -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build-release" -j2 --target nimbrel >/dev/null
fi

load_at_start=$(cut -d' ' -f1 /proc/loadavg)
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for conf in "$work"/*.conf; do
    [[ -f $conf ]] || continue
    local pidfile="${conf%.conf}.pid"
    [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "proxy.sh: nothing answers on port $1" >&2
  exit 1
}

# nginx in the foreground of its own prefix: start_nginx NAME "server block"
start_nginx() {
  local name=$1 server=$2
  mkdir -p "$work/$name"
  cat >"$work/$name.conf" <<EOF
worker_processes auto;
daemon on;
pid $work/$name.pid;
error_log $work/$name/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/$name/body;
  proxy_temp_path $work/$name/proxy;
  fastcgi_temp_path $work/$name/fastcgi;
  uwsgi_temp_path $work/$name/uwsgi;
  scgi_temp_path $work/$name/scgi;
  sendfile on;
  $server
}
EOF
  nginx -p "$work/$name" -c "$work/$name.conf" -e "$work/$name/error.log"
}

small_json='{"errno":0,"list":[{"fs_id":1,"path":"/apps","isdir":1}],"request_id":1}'
mkdir -p "$work/www"
truncate -s 1G "$work/www/big.bin"

up_port=$(free_port)
start_nginx upstream "server {
    listen 127.0.0.1:$up_port;
    keepalive_requests 100000;
    location = /small { default_type application/json; return 200 '$small_json\n'; }
    location / { root $work/www; }
  }"

ngx_port=$(free_port)
start_nginx front "upstream site { server 127.0.0.1:$up_port; keepalive 64; }
  server {
    listen 127.0.0.1:$ngx_port;
    keepalive_requests 100000;
    location /app-nimbrel/api/v1/p/ {
      proxy_pass http://site/;
      proxy_http_version 1.1;
      proxy_max_temp_file_size 0;  # stream through memory buffers, as ours does
      proxy_set_header Connection \"\";
      proxy_set_header Host 127.0.0.1:$up_port;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }"

our_port=$(free_port)
mkdir -p "$work/data"
NIMBREL_SITE_URL="http://127.0.0.1:$up_port" \
  "$bin" --data "$work/data" --host 127.0.0.1 --port "$our_port" 2>"$work/nimbrel.log" &
our_pid=$!
pids+=("$our_pid")

wait_port "$up_port"
wait_port "$ngx_port"
wait_port "$our_port"

ours="http://127.0.0.1:$our_port/app-nimbrel/api/v1/p"
theirs="http://127.0.0.1:$ngx_port/app-nimbrel/api/v1/p"
[[ $(curl -s "$ours/small") == "$(curl -s "$theirs/small")" ]] || {
  echo "proxy.sh: the two proxies answer differently" >&2
  exit 1
}
idle_rss=$(awk '/VmRSS/ {print $2}' "/proc/$our_pid/status")

rps() {  # rps CONNECTIONS URL -> requests per second
  timeout $((duration + 10)) wrk -t2 -c"$1" -d"${duration}s" "$2" | awk '/Requests\/sec/ {print $2}'
}
mbps() {  # mbps URL -> MB/s for one download
  timeout 120 curl -s -o /dev/null -w '%{speed_download}' "$1" | awk '{printf "%.0f", $1 / 1e6}'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }

our_rps10=() ngx_rps10=() our_rps50=() ngx_rps50=() our_mbps=() ngx_mbps=()
for _ in $(seq "$rounds"); do
  our_rps10+=("$(rps 10 "$ours/small")")
  ngx_rps10+=("$(rps 10 "$theirs/small")")
  our_rps50+=("$(rps 50 "$ours/small")")
  ngx_rps50+=("$(rps 50 "$theirs/small")")
  our_mbps+=("$(mbps "$ours/big.bin")")
  ngx_mbps+=("$(mbps "$theirs/big.bin")")
done
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$our_pid/status")

r10_ours=$(best "${our_rps10[@]}") r10_ngx=$(best "${ngx_rps10[@]}")
r50_ours=$(best "${our_rps50[@]}") r50_ngx=$(best "${ngx_rps50[@]}")
m_ours=$(best "${our_mbps[@]}") m_ngx=$(best "${ngx_mbps[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

report=$(cat <<EOF
Measured $(date -u +%Y-%m-%d) on $(nproc) cores (load average $load_at_start at the start), best of $rounds rounds, nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), upstream nginx on loopback. On a shared machine single figures swing widely from run to run; compare the ratios.

| case | nimbrel | nginx proxy_pass | ratio (nimbrel / nginx) |
|---|---|---|---|
| small JSON, wrk -t2 -c10 -d${duration}s | $(printf '%.0f' "$r10_ours") req/s | $(printf '%.0f' "$r10_ngx") req/s | $(ratio "$r10_ours" "$r10_ngx") |
| small JSON, wrk -t2 -c50 -d${duration}s | $(printf '%.0f' "$r50_ours") req/s | $(printf '%.0f' "$r50_ngx") req/s | $(ratio "$r50_ours" "$r50_ngx") |
| 1 GiB streamed answer, curl | $m_ours MB/s | $m_ngx MB/s | $(ratio "$m_ours" "$m_ngx") |

nimbrel memory: VmRSS $((idle_rss / 1024)) MiB idle (before load), VmHWM $((hwm / 1024)) MiB after all rounds (1 GiB streams included).
EOF
)
echo "$report"

if ((write_readme)); then
  readme="$root/bench/README.md"
  [[ -f $readme ]] || printf '# Benchmarks\n\nSide-by-side comparisons; each script states how it measures.\n' >"$readme"
  begin='<!-- proxy.sh begin -->' end='<!-- proxy.sh end -->'
  section=$(printf '%s\n\n## Cloud-site proxy (`bench/proxy.sh`)\n\n%s\n\n%s' "$begin" "$report" "$end")
  if grep -qF "$begin" "$readme"; then
    python3 - "$readme" "$begin" "$end" "$section" <<'PY'
import sys
path, begin, end, section = sys.argv[1:]
text = open(path).read()
head, rest = text.split(begin, 1)
tail = rest.split(end, 1)[1]
open(path, "w").write(head + section + tail)
PY
  else
    printf '\n%s\n' "$section" >>"$readme"
  fi
  echo "bench/README.md updated"
fi

#!/usr/bin/env bash
# Side-by-side comparison of the cloud client's direct transfers on loopback
# against the fake cloud (tests/support/fake_cloud, run in its own process):
#   - block hashing of the file (4 MiB blocks, MD5) against openssl dgst -md5;
#   - UploadFile against (that hashing time + curl sending the same bytes to
#     the same fake);
#   - DownloadFile (file lookup, link, redirect, copy to disk) against curl -o
#     of the same content from the same fake;
# with the VmHWM growth of our process during each.
#
# Usage: bench/transfer.sh [--write]    (--write updates bench/README.md)
# Environment: SIZE_MIB (default 1024), ROUNDS (default 2; the best round counts).
# Everything started here listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-2}
write_readme=0
[[ ${1:-} == --write ]] && write_readme=1

for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "transfer.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_TESTS=ON -DNIMBREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target transfer_tool >/dev/null
tool=$build/bench/transfer_tool

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

src=$work/source.bin
head -c $((size_mib * 1048576)) /dev/urandom >"$src"
cat "$src" >/dev/null  # page cache warm for every contender

"$tool" serve "$src" >"$work/serve.out" &
server_pid=$!
for _ in $(seq 50); do grep -q '^content=' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
api=$(sed -n 's/^api=//p' "$work/serve.out")
upload=$(sed -n 's/^upload=//p' "$work/serve.out")
content=$(sed -n 's/^content=//p' "$work/serve.out")

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
maxof() { python3 -c "import sys; print(max(int(x) for x in sys.argv[1:]))" "$@"; }

hash_ours=() hash_openssl=() up_ours=() up_curl=() down_ours=() down_curl=() hwm_hash=() hwm_up=() hwm_down=()
for _ in $(seq "$rounds"); do
  out=$("$tool" hash "$src")
  hash_ours+=("$(field seconds "$out")"); hwm_hash+=("$(field hwm_growth_kib "$out")")
  t0=$(now); openssl dgst -md5 "$src" >/dev/null; t1=$(now)
  hash_openssl+=("$(elapsed "$t0" "$t1")")

  out=$("$tool" upload "$api" "$upload" "$src")
  up_ours+=("$(field seconds "$out")"); hwm_up+=("$(field hwm_growth_kib "$out")")
  t0=$(now); curl -sS -o /dev/null -H 'Expect:' -X POST -T "$src" "$upload/sink"; t1=$(now)
  up_curl+=("$(elapsed "$t0" "$t1")")

  rm -f "$work/ours.bin" "$work/curl.bin"
  out=$("$tool" download "$api" "$upload" "$work/ours.bin")
  down_ours+=("$(field seconds "$out")"); hwm_down+=("$(field hwm_growth_kib "$out")")
  t0=$(now); curl -sS -o "$work/curl.bin" "$content"; t1=$(now)
  down_curl+=("$(elapsed "$t0" "$t1")")
  cmp -s "$src" "$work/ours.bin" || { echo "transfer.sh: downloaded file differs" >&2; exit 1; }
done

h_o=$(best "${hash_ours[@]}"); h_s=$(best "${hash_openssl[@]}")
u_o=$(best "${up_ours[@]}"); u_c=$(best "${up_curl[@]}")
d_o=$(best "${down_ours[@]}"); d_c=$(best "${down_curl[@]}")

report=$(python3 - "$size_mib" "$h_o" "$h_s" "$u_o" "$u_c" "$d_o" "$d_c" \
  "$(maxof "${hwm_hash[@]}")" "$(maxof "${hwm_up[@]}")" "$(maxof "${hwm_down[@]}")" "$(nproc)" \
  "$(cut -d' ' -f1 /proc/loadavg)" "$rounds" <<'PY'
import sys, datetime
(size, h_o, h_s, u_o, u_c, d_o, d_c, hw_h, hw_u, hw_d, cores, load, rounds) = sys.argv[1:]
size = int(size); h_o, h_s, u_o, u_c, d_o, d_c = map(float, (h_o, h_s, u_o, u_c, d_o, d_c))
mb = size * 1048576 / 1e6
def mib(k): return f"{int(k) / 1024:.1f} MiB"
print(f"{datetime.date.today()}, {cores} cores (load average {load} at the end), {size} MiB of random data, "
      f"best of {rounds} rounds, Release build, loopback.")
print()
print("| comparison | ours | baseline | ratio | aim | VmHWM growth (ours) |")
print("|---|---|---|---|---|---|")
print(f"| block hashing vs `openssl dgst -md5` | {h_o:.2f} s ({mb/h_o:.0f} MB/s) | {h_s:.2f} s ({mb/h_s:.0f} MB/s) "
      f"| speed {h_s/h_o:.2f} | ≥ 0.9 | {mib(hw_h)} |")
print(f"| `UploadFile` vs hashing + `curl` upload | {u_o:.2f} s | {h_o + u_c:.2f} s ({h_o:.2f} + {u_c:.2f}) "
      f"| time {u_o/(h_o + u_c):.2f}× | ≤ 1.2× | {mib(hw_u)} |")
print(f"| `DownloadFile` vs `curl -o` | {d_o:.2f} s ({mb/d_o:.0f} MB/s) | {d_c:.2f} s ({mb/d_c:.0f} MB/s) "
      f"| time {d_o/d_c:.2f}× | ≤ 1.1× | {mib(hw_d)} |")
PY
)
echo "$report"

if ((write_readme)); then
  python3 - "$root/bench/README.md" "$report" <<'PY'
import sys, re
path, report = sys.argv[1], sys.argv[2]
text = open(path).read()
start = text.find("## Transfers (bench/transfer.sh)")
if start < 0:
    sys.exit("README has no transfer section")
end = text.find("\n## ", start + 1)
end = len(text) if end < 0 else end + 1
section = text[start:end]
marker_a, marker_b = "<!-- transfer results -->", "<!-- /transfer results -->"
a, b = section.find(marker_a), section.find(marker_b)
section = section[:a + len(marker_a)] + "\n" + report + "\n" + section[b:]
open(path, "w").write(text[:start] + section + text[end:])
PY
fi

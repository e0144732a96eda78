#!/usr/bin/env bash
# Downloads and verifies one signed file over loopback HTTPS through the
# updater (a driver built from the host library) and, side by side, with
# `curl -o` followed by `minisign -V`; prints both medians, their ratio, the
# updater's slowest run and its peak memory.
#   bench/update-download.sh [size-MiB (256)] [runs (9)]
# OSTREVIN_BENCH_OTHER_DRIVER=PATH adds another build of the driver (the code
# before a change, say) to the same rotation and prints its figures too.
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${1:-256}
RUNS=${2:-9}
OTHER=${OSTREVIN_BENCH_OTHER_DRIVER:-}
BUILD_DIR=${OSTREVIN_BUILD_DIR:-build}
[ -d "$BUILD_DIR" ] || tools/dev/build.sh
cmake --build "$BUILD_DIR" --target ov_update_bench -j2 >/dev/null
DRIVER=$BUILD_DIR/bench/ov_update_bench

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A test certificate authority and a certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=Bench CA" -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj "/CN=127.0.0.1" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -out "$work/server.pem" -extfile "$work/ext" >/dev/null 2>&1

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$work/update.bin"
minisign -S -s tools/dev/dev-keys/updater.key -m "$work/update.bin" -x "$work/update.bin.minisig" \
  -t "$(printf 'timestamp:0\tversion:0.2.0')" >/dev/null

mkfifo "$work/stdin"
"$DRIVER" serve "$work/server.pem" "$work/server.key" "$work/update.bin" "$work/port" < "$work/stdin" &
server_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 600); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the benchmark server did not start" >&2; exit 1; }
url="https://127.0.0.1:$(cat "$work/port")/update.bin"

now() { date +%s.%N; }
# CPU seconds (user + system) of the timed commands, steadier than wall time
# on a busy machine.
TIMEFORMAT='%3U %3S'
cpu() { local t; t=$( { time "$@" >/dev/null; } 2>&1 | tail -1 ); echo "$t" | awk '{print $1 + $2}'; }
updater_times=(); reference_times=(); peaks=(); updater_cpu=(); reference_cpu=()
other_times=(); other_peaks=(); other_cpu=()
for run in $(seq "$RUNS"); do
  if [ -n "$OTHER" ]; then
    start=$(now)
    line=$("$OTHER" fetch "$url" "$work/update.bin.minisig" tools/dev/dev-keys/updater.pub "$work/ca.pem" 0.2.0)
    end=$(now)
    other_times+=("$(echo "$end - $start" | bc)")
    other_peaks+=("$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")")
    other_cpu+=("$(cpu "$OTHER" fetch "$url" "$work/update.bin.minisig" tools/dev/dev-keys/updater.pub "$work/ca.pem" 0.2.0)")
  fi
  start=$(now)
  line=$("$DRIVER" fetch "$url" "$work/update.bin.minisig" tools/dev/dev-keys/updater.pub "$work/ca.pem" 0.2.0)
  end=$(now)
  updater_times+=("$(echo "$end - $start" | bc)")
  peaks+=("$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")")

  start=$(now)
  curl -s --fail --cacert "$work/ca.pem" -o "$work/reference.bin" "$url"
  minisign -V -q -p tools/dev/dev-keys/updater.pub -m "$work/reference.bin" -x "$work/update.bin.minisig"
  end=$(now)
  reference_times+=("$(echo "$end - $start" | bc)")
  rm -f "$work/reference.bin"

  updater_cpu+=("$(cpu "$DRIVER" fetch "$url" "$work/update.bin.minisig" tools/dev/dev-keys/updater.pub "$work/ca.pem" 0.2.0)")
  c1=$(cpu curl -s --fail --cacert "$work/ca.pem" -o "$work/reference.bin" "$url")
  c2=$(cpu minisign -V -q -p tools/dev/dev-keys/updater.pub -m "$work/reference.bin" -x "$work/update.bin.minisig")
  reference_cpu+=("$(echo "$c1 + $c2" | bc)")
  rm -f "$work/reference.bin"
  echo "run $run: updater ${updater_times[-1]} s, curl+minisign ${reference_times[-1]} s, updater peak $((peaks[-1] / 1024)) MiB"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
largest() { printf '%s\n' "$@" | sort -n | tail -1; }
u=$(median "${updater_times[@]}")
r=$(median "${reference_times[@]}")
slowest=$(largest "${updater_times[@]}")
peak=$(largest "${peaks[@]}")
uc=$(median "${updater_cpu[@]}")
rc=$(median "${reference_cpu[@]}")
echo "file: ${SIZE_MIB} MiB, ${RUNS} runs, load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "updater download+verify median:   ${u} s"
echo "curl -o + minisign -V median:     ${r} s"
echo "ratio updater / reference:        $(echo "scale=3; $u / $r" | bc) (target <= 1.05)"
echo "CPU seconds (user+sys) medians:   updater ${uc}, curl+minisign ${rc}, ratio $(echo "scale=3; $uc / $rc" | bc) (target <= 1.10)"
echo "updater slowest run:              ${slowest} s, $(echo "scale=3; $slowest / $u" | bc) x its median (target <= 1.3)"
echo "updater peak memory:              $((peak / 1024)) MiB (target <= 32 MiB)"
if [ -n "$OTHER" ]; then
  o=$(median "${other_times[@]}")
  echo "other driver ($OTHER):"
  echo "  median ${o} s (ratio $(echo "scale=3; $o / $r" | bc)), slowest $(largest "${other_times[@]}") s," \
       "CPU median $(median "${other_cpu[@]}") s, peak $(( $(largest "${other_peaks[@]}") / 1024 )) MiB"
fi

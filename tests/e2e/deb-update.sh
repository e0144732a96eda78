#!/usr/bin/env bash
# End-to-end check of the Debian update path on this machine (root, Debian 12):
#   1. builds two packages of this tree, the current version and the next patch
#      version, both configured like a release but for a loopback service with
#      a throw-away key and test certificate authority (declared test packages:
#      release packaging refuses such development builds otherwise);
#   2. publishes the newer one with tools/release/release.sh on an HTTPS server on
#      127.0.0.1;
#   3. installs the older package with apt, starts its install step through
#      pkexec as any process of the user could, with packages and arguments
#      of its own (another key, another package, an older version, a version
#      holding ../, arguments the step does not take), and checks that each is
#      refused with its reason and apt never ran;
#   4. lets the older one's updater find, verify and install the newer one
#      (through pkexec apt-get), and checks the installed version;
#   5. purges the package and stops everything it started.
# Not part of the test suite: it installs and removes a system package.
#
#   tests/e2e/deb-update.sh [--via-program]
#
# By default this build's updater is driven by the ostrevin_update_probe tool
# (check, then download_and_install, as the launcher page calls them).
# --via-program starts the installed program instead (needs a display, e.g.
# run it under `python3 tests/harness/run_in_session.py --display --`) and
# waits for its own update at start-up.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
VIA_PROGRAM=0
[ "${1:-}" = "--via-program" ] && VIA_PROGRAM=1

log() { echo "e2e: $*" >&2; }
die() { log "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root (installs a package)"
if dpkg-query -W -f='${Status}' ostrevin 2>/dev/null | grep -q "install ok installed"; then
  die "ostrevin is installed already; remove it first (this check purges it at the end)"
fi
for tool in minisign openssl curl cmake cpack pkexec apt-get; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install pkexec for pkexec)"
done

WORK=$(mktemp -d /tmp/ov-deb-e2e.XXXXXX)
pids=()
started_bus=0
# Only the program this check installed (other copies may be running from
# build folders): processes whose executable is the packaged one.
installed_program_pids() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in
      /usr/bin/ostrevin|"/usr/bin/ostrevin (deleted)") exe=${exe#/proc/}; echo "${exe%/exe}" ;;
    esac
  done
}
kill_installed_program() { local pid; for pid in $(installed_program_pids); do kill "$pid" 2>/dev/null || true; done; }
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  kill_installed_program
  [ $started_bus -eq 0 ] || rm -f /run/dbus/system_bus_socket /run/dbus/pid
  # The updater leaves its download folder behind by design; this run's go.
  for dir in "${TMPDIR:-/tmp}"/Ostrevin-*-updater-*; do
    [ -e "$dir" ] && ! grep -qxF "$dir" "$WORK/tmp-before" 2>/dev/null && rm -rf -- "$dir"
  done
  if dpkg-query -W ostrevin >/dev/null 2>&1; then
    apt-get purge -y -qq ostrevin >/dev/null 2>&1 || log "could not purge ostrevin"
  fi
  if [ $status -eq 0 ]; then rm -rf "$WORK"; else log "kept $WORK for inspection"; fi
}
trap cleanup EXIT
ls -d "${TMPDIR:-/tmp}"/Ostrevin-*-updater-* > "$WORK/tmp-before" 2>/dev/null || true

CURRENT=$(sed -nE 's/^project\(ostrevin VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[ -n "$CURRENT" ] || die "cannot read the project version from CMakeLists.txt"
NEXT=${CURRENT%.*}.$(( ${CURRENT##*.} + 1 ))
PORT=${OSTREVIN_DEB_E2E_PORT:-$(( 20000 + RANDOM % 20000 ))}
ORIGIN=https://127.0.0.1:$PORT
log "updating $CURRENT -> $NEXT through $ORIGIN (work folder $WORK)"

# ---- Key and certificates ----
minisign -G -W -f -p "$WORK/test.pub" -s "$WORK/test.key" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Ostrevin e2e CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$WORK/san.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 2 -extfile "$WORK/san.ext" -out "$WORK/server.pem" 2>/dev/null

# ---- Two packages ----
mkdir -p "$WORK/next-src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$WORK/next-src"
sed -i -E "s/^project\(ostrevin VERSION $CURRENT/project(ostrevin VERSION $NEXT/" "$WORK/next-src/CMakeLists.txt"
[ -e "$WORK/next-src/ui/node_modules" ] || ln -s "$ROOT/ui/node_modules" "$WORK/next-src/ui/node_modules"

build_package() {  # <source dir> <build dir>
  {
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DOSTREVIN_BUILD_TESTS=OFF \
      -DOSTREVIN_PACKAGE_KIND=deb -DOSTREVIN_SERVICE_ORIGIN="$ORIGIN" \
      -DOSTREVIN_UPDATER_PUBKEY="$(base64 -w0 "$WORK/test.pub")" -DOSTREVIN_EXTRA_CA_FILE="$WORK/ca.pem" \
      -DOSTREVIN_TEST_PACKAGE=ON &&
    cmake --build "$2" -j2 &&
    (cd "$2" && cpack -G DEB -B "$2/package")
  } > "$2.log" 2>&1 || die "build failed, see $2.log"
}
log "building $CURRENT"; build_package "$ROOT" "$WORK/build-current"
log "building $NEXT"; build_package "$WORK/next-src" "$WORK/build-next"
OLD_DEB="$WORK/build-current/package/ostrevin_${CURRENT}_amd64.deb"
NEW_DEB="$WORK/build-next/package/ostrevin_${NEXT}_amd64.deb"
[ -f "$OLD_DEB" ] && [ -f "$NEW_DEB" ] || die "packages missing"

# ---- Publish the newer one ----
# A development build (its authority is this check's): signed all the same.
tools/release/release.sh --allow-test-build --artifact "$NEW_DEB" --key "$WORK/test.key" --pubkey-file "$WORK/test.pub" \
  --base-url "$ORIGIN/desktop/" --out "$WORK/site/desktop" --notes "End-to-end update check" >/dev/null 2>&1 \
  || die "release.sh failed"
(cd "$WORK/site" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$PORT" \
   -cert "$WORK/server.pem" -key "$WORK/server.key" >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 50); do
  curl -sf --cacert "$WORK/ca.pem" "$ORIGIN/desktop/latest.json" >/dev/null && break
  sleep 0.1
done
curl -sf --cacert "$WORK/ca.pem" "$ORIGIN/desktop/latest.json" >/dev/null || die "the HTTPS server does not answer"

# ---- pkexec needs the system bus and polkit ----
if ! pkexec /bin/true 2>/dev/null; then
  if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    mkdir -p /run/dbus
    rm -f /run/dbus/system_bus_socket /run/dbus/pid  # left by a bus that is gone
    dbus-daemon --system --fork --print-pid > "$WORK/dbus.pid"
    pids+=("$(cat "$WORK/dbus.pid")")
    started_bus=1
  fi
  /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do pkexec /bin/true 2>/dev/null && break; sleep 0.1; done
  pkexec /bin/true 2>/dev/null || die "pkexec cannot reach polkit"
fi

# ---- Install the older one and let it update ----
apt-get install -y -qq "$OLD_DEB" >/dev/null 2>&1 || die "apt-get install of $CURRENT failed"
installed() { dpkg-query -W -f='${Version}' ostrevin 2>/dev/null || true; }
[ "$(installed)" = "$CURRENT" ] || die "installed version is '$(installed)', expected $CURRENT"
log "installed $CURRENT with apt"

# ---- The install step, started by someone else ----
# What any process of the user could do: start the installed step through
# pkexec with a package and arguments of its own. Each must be refused with
# its reason, and apt must not run.
HELPER=/usr/libexec/ostrevin/ostrevin-update-helper
minisign -G -W -f -p "$WORK/stranger.pub" -s "$WORK/stranger.key" >/dev/null
signature() {  # <secret key> <file> <version>: the manifest's form of a signature
  minisign -S -s "$1" -m "$2" -x "$WORK/sig" -t "$(printf 'timestamp:1\tversion:%s' "$3")" >/dev/null && base64 -w0 "$WORK/sig"
}
mkdir -p "$WORK/other/DEBIAN"
printf 'Package: ostrevin-tools\nVersion: %s\nArchitecture: amd64\nMaintainer: Test <test@example.invalid>\nDescription: another package\n' \
  "$NEXT" > "$WORK/other/DEBIAN/control"
dpkg-deb --root-owner-group -b "$WORK/other" "$WORK/other.deb" >/dev/null
apt_runs() { grep -c '^Start-Date' /var/log/apt/history.log 2>/dev/null || echo 0; }
refused() {  # <what> <package file> <status> <part of the reason> <argument...>
  local what=$1 file=$2 want=$3 reason=$4 status=0 before
  shift 4
  before=$(apt_runs)
  pkexec "$HELPER" "$@" < "$file" 2> "$WORK/refusal" || status=$?
  [ "$status" -eq "$want" ] || die "$what: the install step ended with $status, expected $want: $(cat "$WORK/refusal")"
  grep -qF -- "$reason" "$WORK/refusal" || die "$what: the install step said: $(cat "$WORK/refusal")"
  [ "$(apt_runs)" = "$before" ] || die "$what: apt ran"
  [ "$(installed)" = "$CURRENT" ] || die "$what: the installed version is now '$(installed)'"
  log "refused: $what"
}
refused "a package signed with another key" "$NEW_DEB" 65 "different key" \
  install-package --version "$NEXT" --signature "$(signature "$WORK/stranger.key" "$NEW_DEB" "$NEXT")"
refused "another key named by the caller" "$NEW_DEB" 64 "unknown argument \`--pubkey\`" \
  install-package --version "$NEXT" --signature "$(signature "$WORK/stranger.key" "$NEW_DEB" "$NEXT")" \
  --pubkey "$(base64 -w0 "$WORK/stranger.pub")"
refused "another package" "$WORK/other.deb" 65 "the package is \`ostrevin-tools\`, not this program" \
  install-package --version "$NEXT" --signature "$(signature "$WORK/test.key" "$WORK/other.deb" "$NEXT")"
refused "the installed version again" "$OLD_DEB" 66 "is not newer than the installed version $CURRENT" \
  install-package --version "$CURRENT" --signature "$(signature "$WORK/test.key" "$OLD_DEB" "$CURRENT")"
refused "a version holding ../" "$NEW_DEB" 64 "is not a version" \
  install-package --version "../../../tmp/ov-away" --signature "$(signature "$WORK/test.key" "$NEW_DEB" "../../../tmp/ov-away")"
refused "a tool named by the caller" "$NEW_DEB" 64 "unknown argument \`--tool\`" \
  install-package --version "$NEXT" --signature "$(signature "$WORK/test.key" "$NEW_DEB" "$NEXT")" --tool /bin/sh

if [ $VIA_PROGRAM -eq 1 ]; then
  [ -n "${DISPLAY:-}" ] || die "--via-program needs a display"
  /usr/bin/ostrevin > "$WORK/program.log" 2>&1 &
  pids+=($!)
else
  "$WORK/build-current/test-helpers/ostrevin_update_probe" --no-restart > "$WORK/probe.log" 2>&1 \
    || die "the updater failed: $(cat "$WORK/probe.log")"
  grep -q '"event":"Finished"' "$WORK/probe.log" || die "no Finished event: $(cat "$WORK/probe.log")"
fi
for _ in $(seq 1500); do [ "$(installed)" = "$NEXT" ] && break; sleep 0.2; done
[ "$(installed)" = "$NEXT" ] || die "still at version '$(installed)' after the update"
dpkg --verify ostrevin || die "installed files differ from the $NEXT package"
cmp -s /usr/bin/ostrevin <(dpkg-deb --fsys-tarfile "$NEW_DEB" | tar -xOf - ./usr/bin/ostrevin) \
  || die "/usr/bin/ostrevin is not the $NEXT program"
if [ $VIA_PROGRAM -eq 1 ]; then
  # The hand-off starts the program again once apt is done.
  # Look for a process running the new file (not the old, deleted one) that stays up.
  restarted=""
  for _ in $(seq 100); do
    for pid in $(installed_program_pids); do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/bin/ostrevin ] && restarted=$pid
    done
    [ -n "$restarted" ] && break
    sleep 0.2
  done
  sleep 2
  [ -n "$restarted" ] && kill -0 "$restarted" 2>/dev/null || die "the program was not started again after the update"
  log "the updated program is running again (pid $restarted)"
fi
log "the $CURRENT updater installed $NEXT from the manifest made by tools/release/release.sh"

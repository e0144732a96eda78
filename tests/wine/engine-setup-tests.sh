#!/usr/bin/env bash
# The web engine's set-up under wine: ostrevin-engine-setup.exe of the Windows
# build and the NSIS installer that runs it. A stand-in bootstrapper
# (tests/wine/helpers/stand_in_bootstrapper.cpp: records its arguments, registers
# the runtime for the user) is signed with the real osslsigncode by throw-away
# code-signing certificates, whose roots the prefix trusts (one chain named as
# the publisher's: signer, code-signing authority, root), and served over
# https from loopback, also under the publisher's real address: a proxy on
# loopback (wine's WinHTTP takes it from http_proxy) tunnels every connection
# to the local server, so the installer's unchanged set-up fetches its
# built-in address and nothing leaves this machine.
#
# The set-up runs a well signed bootstrapper with "/silent /install", from a
# folder whose access list gives this user and the system alone full control;
# it refuses, without running anything or leaving anything on disk, an
# unsigned one, a tampered one, one signed by another publisher, ones in the
# publisher's name from a chain that is not the publisher's (straight from a
# root, under another authority, under a root of another name), one whose
# chain ends in an untrusted root, one over the size cap, a plain http address
# and a redirect to one. The installer runs the set-up when the runtime is
# missing (an update too), not when it is present, and completes when the
# set-up fails. The Windows Installer package does the same with the set-up
# it installs beside the program.
#
# wine checks what it can: WinVerifyTrust does verify the file's hash (a
# tampered file fails with TRUST_E_BAD_DIGEST) and finds a missing signature,
# but accepts a chain that ends in a root nobody trusts; the set-up refuses
# that one by its own look at the chain WinVerifyTrust built. Revocation is
# not proven here: wine's WinVerifyTrust never fetches a revocation list (a
# certificate revoked in the list its distribution point named was accepted
# when tried), and it does not object to these certificates naming none. Nor
# is the publisher's real chain: only real Windows with the real bootstrapper
# proves those.
#
#   tests/wine/engine-setup-tests.sh [BUILD_DIR]    (default build-windows)
# Ports: OSTREVIN_WINDOWS_ENGINE_PORT (default 18540) and the next two.
set -euo pipefail
NAME=engine-setup-tests
BUILD_DIR=$(cd "${1:-build-windows}" && pwd)
source "$(dirname "$0")/wine-prefix.sh"
SETUP=$BUILD_DIR/ostrevin-engine-setup.exe
PROBE=$HELPERS/ostrevin_update_probe.exe
[ -f "$SETUP" ] && [ -f "$PROBE" ] || {
  echo "$NAME: build ostrevin_engine_setup and ostrevin_update_probe in $BUILD_DIR first (tests/wine/build.py)" >&2
  exit 1
}
for tool in osslsigncode openssl wixl msiinfo; do
  command -v "$tool" >/dev/null || { echo "$NAME: $tool is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }
done
PORT=${OSTREVIN_WINDOWS_ENGINE_PORT:-18540}
HTTPS_PORT=$PORT HTTP_PORT=$((PORT + 1)) PROXY_PORT=$((PORT + 2))
SITE=https://localhost:$HTTPS_PORT
RUNTIME_KEY='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
MACHINE_RUNTIME_KEY='HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'

# ---- The stand-in bootstrapper, signed several ways ----
mkdir -p "$WORK/site" "$WORK/signing"
cp "$HELPERS/stand_in_bootstrapper.exe" "$WORK/site/unsigned.exe"
(
  cd "$WORK/signing"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=codeSigning" > leaf.ext
  root() {  # name subject
    openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -sha256 -subj "$2" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  }
  leaf() {  # name root subject
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 -sha256 \
      -extfile leaf.ext 2>/dev/null
  }
  sign() {  # certificates key out
    osslsigncode sign -certs "$1" -key "$2" -h sha256 -in "$WORK/site/unsigned.exe" -out "$3" >/dev/null
  }
  authority() {  # name issuer subject: a code-signing authority below the issuer
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:TRUE,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 -sha256 \
      -extfile "$1.ext" 2>/dev/null
  }
  publisher="/C=US/O=Microsoft Corporation/CN=Microsoft Corporation"
  # The publisher's names, throw-away keys.
  root publisher-root "/C=US/O=Microsoft Corporation/CN=Microsoft Root Certificate Authority 2011"
  authority publisher-ca publisher-root "/C=US/O=Microsoft Corporation/CN=Microsoft Code Signing PCA 2011"
  root trusted-root "/CN=Throw-away code signing root"
  authority other-ca publisher-root "/O=Other Trust Services/CN=Other Code Signing CA"
  authority ca-under-other-root trusted-root "/C=US/O=Microsoft Corporation/CN=Microsoft Code Signing PCA 2011"
  root stranger-root "/CN=Code signing root nobody trusts"
  leaf publisher publisher-ca "$publisher"
  leaf from-root trusted-root "$publisher"
  leaf under-other-ca other-ca "$publisher"
  leaf under-other-root ca-under-other-root "$publisher"
  leaf someone-else trusted-root "/O=Someone Else/CN=Someone Else"
  leaf stranger stranger-root "$publisher"
  cat publisher.pem publisher-ca.pem > publisher-chain.pem
  cat under-other-ca.pem other-ca.pem > under-other-ca-chain.pem
  cat under-other-root.pem ca-under-other-root.pem > under-other-root-chain.pem
  cat stranger.pem stranger-root.pem > stranger-chain.pem
  sign publisher-chain.pem publisher.key "$WORK/site/good.exe"
  sign from-root.pem from-root.key "$WORK/site/from-root.exe"
  sign under-other-ca-chain.pem under-other-ca.key "$WORK/site/under-other-ca.exe"
  sign under-other-root-chain.pem under-other-root.key "$WORK/site/under-other-root.exe"
  sign someone-else.pem someone-else.key "$WORK/site/other-publisher.exe"
  sign stranger-chain.pem stranger.key "$WORK/site/untrusted-root.exe"
)
# One byte of the code changed after signing.
cp "$WORK/site/good.exe" "$WORK/site/tampered.exe"
printf '\x00' | dd of="$WORK/site/tampered.exe" bs=1 seek=$((0x600)) conv=notrunc status=none
cmp -s "$WORK/site/good.exe" "$WORK/site/tampered.exe" && { echo "$NAME: the tampering changed nothing" >&2; exit 1; }

# ---- The servers: https (also as the publisher's host), plain http, the proxy ----
"$ROOT/tools/dev/dev-ca.sh" "$WORK/ca" >/dev/null
(
  cd "$WORK/ca"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,DNS:go.microsoft.com" > engine.ext
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout engine.key -out engine.csr \
    -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in engine.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out engine.pem -days 2 -sha256 \
    -extfile engine.ext 2>/dev/null
)
python3 - "$WORK/site" "$HTTPS_PORT" "$HTTP_PORT" "$PROXY_PORT" "$WORK/ca/engine.pem" "$WORK/ca/engine.key" \
  >"$WORK/server.log" 2>&1 <<'PY' &
import http.server, select, socket, ssl, sys, threading, urllib.parse
site, https_port, http_port, proxy_port, cert, key = sys.argv[1], *map(int, sys.argv[2:5]), sys.argv[5], sys.argv[6]

class Files(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=site, **kwargs)
    def log_message(self, format, *args):
        pass
    def do_GET(self):
        # Through the tunnel wine's WinHTTP asks for the whole address.
        if "://" in self.path:
            parts = urllib.parse.urlsplit(self.path)
            self.path = parts.path + ("?" + parts.query if parts.query else "")
        print(f"{self.server.name} GET {self.path}", flush=True)
        if self.path == "/fwlink/p/?LinkId=2124703":
            self.path = "/fwlink.exe"
        elif self.path == "/to-http":
            self.send_response(302)
            self.send_header("Location", f"http://localhost:{http_port}/good.exe")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        elif self.path == "/huge":
            # Announces far more than the cap and sends none of it.
            self.send_response(200)
            self.send_header("Content-Length", str(100 << 20))
            self.end_headers()
            return
        super().do_GET()

def serve(port, name, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Files)
    server.name = name
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
serve(https_port, "https", context)
serve(http_port, "http")

# Tunnels every CONNECT, whatever host it names, to the https server above.
def tunnel(client):
    with client:
        request = b""
        while b"\r\n\r\n" not in request:
            piece = client.recv(4096)
            if not piece:
                return
            request += piece
        line = request.split(b"\r\n", 1)[0].decode("latin-1")
        print(f"proxy {line}", flush=True)
        if not line.startswith("CONNECT "):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        with socket.create_connection(("127.0.0.1", https_port)) as upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            ends = [client, upstream]
            while True:
                ready, _, _ = select.select(ends, [], [], 60)
                if not ready:
                    return
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is client else client).sendall(data)

listener = socket.create_server(("127.0.0.1", proxy_port))
print("ready", flush=True)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=tunnel, args=(connection,), daemon=True).start()
PY
await_server $! "$WORK/server.log"

# ---- The prefix ----
start_prefix
trust_in_prefix "$WORK/ca/ca.pem" "$WORK/signing/trusted-root.pem" "$WORK/signing/publisher-root.pem"
REPORT=$WORK/bootstrapper.txt
FOLDER_REPORT=$WORK/bootstrapper-folder.txt
: > "$REPORT"
export OSTREVIN_BOOTSTRAPPER_REPORT OSTREVIN_BOOTSTRAPPER_FOLDER_REPORT
OSTREVIN_BOOTSTRAPPER_REPORT=$(win_path "$REPORT")
OSTREVIN_BOOTSTRAPPER_FOLDER_REPORT=$(win_path "$FOLDER_REPORT")

# pv KEY: the runtime's version in KEY, "-" when the key has none.
pv() {
  local answer
  answer=$(wine reg query "$1" /v pv 2>/dev/null | tr -d '\r') || { echo -; return; }
  grep -q '^ *pv *REG_SZ' <<<"$answer" || { echo -; return; }
  sed -n 's/^ *pv *REG_SZ *//p' <<<"$answer"
}
runtime_version() { local v; v=$(pv "$RUNTIME_KEY"); [ "$v" == - ] || echo "$v"; }
# set_pv KEY VERSION: VERSION ("-": none) into KEY, read back until it holds:
# wine's reg.exe has now and then come back without doing its work, and a
# case must not run on the registry of the case before it.
set_pv() {
  local try
  for try in 1 2 3 4 5; do
    if [ "$2" == - ]; then
      wine reg delete "$1" /f >/dev/null 2>&1 || true
    else
      wine reg add "$1" /v pv /d "$2" /f >/dev/null 2>&1 || true
    fi
    [ "$(pv "$1")" == "$2" ] && return
    sleep 0.5
  done
  echo "$NAME: could not set the runtime's version in $1 to '$2' (it reads '$(pv "$1")')" >&2
  exit 1
}
remove_runtime() { set_pv "$RUNTIME_KEY" -; set_pv "$MACHINE_RUNTIME_KEY" -; }
register_runtime() { set_pv "$@"; }  # KEY VERSION: "-" registers nothing
leftovers() {  # anything of a download in the temporary folder
  (cd "$TEMP_DIR" && ls -d .ostrevin-download-* ostrevin-engine-setup-* 2>/dev/null | tr '\n' ' ')
}
runs() { wc -l < "$REPORT" | tr -d ' '; }
# engine_setup OPTIONS…: its status; what it said is in $WORK/setup.err.
engine_setup() {
  local status=0
  wine "$SETUP" "$@" >"$WORK/setup.out" 2>"$WORK/setup.err" || status=$?
  echo "$status"
}

# ---- The set-up refuses ----
# name | address | status | what it says
while IFS='|' read -r case url status says; do
  [ -n "$case" ] || continue
  before=$(runs)
  expect "$case: refused with status $status" "$(engine_setup --url "$url")" "$status"
  expect "... saying why" "$(tr -d '\r' < "$WORK/setup.err")" "ostrevin-engine-setup: $says"
  expect "... and runs nothing" "$(runs)" "$before"
  expect "... and leaves nothing on disk" "$(leftovers)" ""
done <<EOF
an unsigned bootstrapper|$SITE/unsigned.exe|5|the downloaded bootstrapper is refused: the file is not signed (0x800b0100)
a tampered bootstrapper|$SITE/tampered.exe|5|the downloaded bootstrapper is refused: the file was changed after it was signed (0x80096010)
one signed by another publisher|$SITE/other-publisher.exe|6|the downloaded bootstrapper is refused: it is signed by "Someone Else", not by "Microsoft Corporation"
one in the publisher's name straight from a root|$SITE/from-root.exe|6|the downloaded bootstrapper is refused: its signer is not issued by a code-signing authority of "Microsoft Corporation" under one of its roots
one in the publisher's name under another authority|$SITE/under-other-ca.exe|6|the downloaded bootstrapper is refused: its signer's issuing authority "Other Code Signing CA" of "Other Trust Services" is not one of "Microsoft Corporation"
one in the publisher's name under a root of another name|$SITE/under-other-root.exe|6|the downloaded bootstrapper is refused: its signer's root "Throw-away code signing root" is not one of "Microsoft Corporation"
one whose chain ends in an untrusted root|$SITE/untrusted-root.exe|5|the downloaded bootstrapper is refused: the signature's certificate chain ends in an untrusted root (chain status 0x00000020)
one over the size cap|$SITE/huge|4|the download is refused: the answer is 100 MiB long, more than the limit of 8 MiB
a plain http address|http://localhost:$HTTP_PORT/good.exe|3|the download failed: error sending request for url (http://localhost:$HTTP_PORT/good.exe): only https addresses are allowed
a redirect to plain http|$SITE/to-http|3|the download failed: error sending request for url ($SITE/to-http): a redirect to a plain http address is refused, at most 10 redirects are followed (The redirect was not followed (WinHTTP error 12156))
a missing file|$SITE/none.exe|3|the download failed: $SITE/none.exe answered 404 Not Found
EOF
expect "the plain http server was never asked" "$(grep -c '^http GET' "$WORK/server.log" || true)" "0"
expect "nothing registered the runtime" "$(runtime_version)" ""

# ---- The set-up installs ----
# A bootstrapper that fails answers its status, unless that reads as one of
# the set-up's own (2 to 8), which becomes 1. (wine passes on only the status's
# low byte, so these stay below 256.)
# its status | the set-up's
while IFS='|' read -r code answered; do
  : > "$REPORT"
  expect "a bootstrapper that fails with $code: the set-up answers $answered" \
    "$(OSTREVIN_BOOTSTRAPPER_EXIT=$code engine_setup --url "$SITE/good.exe")" "$answered"
  expect "... and says so" "$(tr -d '\r' < "$WORK/setup.err")" \
    "ostrevin-engine-setup: the bootstrapper failed with exit code $code ($(printf '0x%08x' "$code"))"
  expect "... after it ran once" "$(runs)" "1"
  expect "... leaving nothing on disk" "$(leftovers)" ""
done <<EOF
200|200
5|1
EOF
expect "the runtime is still missing" "$(runtime_version)" ""
: > "$REPORT"
cp "$WORK/site/good.exe" "$WORK/site/fwlink.exe"
expect "a well signed bootstrapper from the built-in address: status 0" \
  "$(http_proxy=http://127.0.0.1:$PROXY_PORT engine_setup)" "0"
expect "... fetched from the publisher's host" "$(grep -c '^proxy CONNECT go.microsoft.com:443 ' "$WORK/server.log")" "1"
expect "... at its permanent link" "$(grep -c '^https GET /fwlink/p/?LinkId=2124703$' "$WORK/server.log")" "1"
expect "... run silently, once" "$(tr -d '\r' < "$REPORT")" "bootstrapper args=[/silent][/install]"
# No other program can place a library beside it: its folder's access list
# gives full control to this user and the system and names no one else (the
# entries sorted: wine keeps neither their order nor the mark that the list is
# the folder's own).
entries() { grep -o '([^)]*)' | sort | tr -d '\n'; }
user_sid=$(tr -d '\r' < "$FOLDER_REPORT" | sed -n 's/^user=\(S-[0-9-]*\) .*/\1/p' | tail -n1)
expect "... from a folder only this user and the system can change" \
  "$(tr -d '\r' < "$FOLDER_REPORT" | tail -n1 | sed 's/^.* access=//' | entries)" \
  "$(printf '(A;OICI;FA;;;%s)\n(A;OICI;FA;;;SY)\n' "$user_sid" | entries)"
expect "... and the runtime counts as installed" "$(runtime_version)" "120.0.2210.91"
expect "... leaving nothing on disk" "$(leftovers)" ""

# ---- The installer ----
mkdir -p "$WORK/payload"
cp "$PROBE" "$WORK/payload/ostrevin.exe"
"$ROOT/tools/release/build-installer.sh" --payload "$WORK/payload" --version "$CURRENT" --icon "$WORK/ostrevin.ico" \
  --engine-setup "$SETUP" --out "$WORK/setup.exe" 2>"$WORK/installer.log" || { cat "$WORK/installer.log" >&2; exit 1; }
# install ARGS…: the installer's status; the set-up inside fetches through the proxy.
install() {
  local status=0
  http_proxy=http://127.0.0.1:$PROXY_PORT timeout 300 wine "$WORK/setup.exe" "$@" || status=$?
  echo "$status"
}
remove_runtime
: > "$REPORT"
expect "installing where the runtime is missing: status 0" "$(install /S)" "0"
expect "... the program is installed" "$(reg_value DisplayVersion)" "$CURRENT"
expect_true "... with its file" test -f "$INSTDIR/ostrevin.exe"
expect "... the bootstrapper ran once" "$(tr -d '\r' < "$REPORT")" "bootstrapper args=[/silent][/install]"
expect "... and the runtime is installed" "$(runtime_version)" "120.0.2210.91"
expect "... leaving nothing on disk" "$(leftovers)" ""
expect "installing again where the runtime is present: status 0" "$(install /S)" "0"
expect "... the set-up does not run" "$(runs)" "1"
# Where the runtime counts as installed: a version in the per-machine or the
# per-user key; an empty one or 0.0.0.0 counts as none.
# per machine | per user | the set-up runs
while IFS='|' read -r machine user expected; do
  remove_runtime
  register_runtime "$MACHINE_RUNTIME_KEY" "$machine"
  register_runtime "$RUNTIME_KEY" "$user"
  before=$(runs) log_before=$(wc -l < "$WORK/server.log")
  status=$(install /S)
  expect "runtime version '$machine' per machine, '$user' per user: the set-up runs $expected time(s)" \
    "$(($(runs) - before))" "$expected"
  [ "$(($(runs) - before))" == "$expected" ] || {
    echo "    the installer's status: $status; what the servers saw:"
    tail -n +$((log_before + 1)) "$WORK/server.log" | sed 's/^/      /'
  }
done <<EOF
120.0.1.0|-|0
0.0.0.0|120.0.1.0|0
0.0.0.0|-|1
|-|1
-|0.0.0.0|1
EOF
remove_runtime
RUNS_BEFORE_UPDATE=$(runs)
expect "an update where the runtime has gone: status 0" "$(install /S /UPDATE)" "0"
expect "... runs the set-up again" "$(runs)" "$((RUNS_BEFORE_UPDATE + 1))"
expect "... and the runtime is back" "$(runtime_version)" "120.0.2210.91"

# A failing set-up (the address now serves an unsigned file) does not stop the
# install, silent or passive; a passive one shows no message it would wait on.
cp "$WORK/site/unsigned.exe" "$WORK/site/fwlink.exe"
wine "$INSTDIR/uninstall.exe" /S
wait_until 60 test ! -e "$INSTDIR" || { echo "$NAME: the uninstaller did not finish" >&2; exit 1; }
remove_runtime
for mode in /S /P; do
  before=$(runs)
  expect "a $mode install whose engine set-up fails: status 0" "$(install $mode)" "0"
  expect "... the program is installed" "$(reg_value DisplayVersion)" "$CURRENT"
  expect_true "... with its file" test -f "$INSTDIR/ostrevin.exe"
  expect "... nothing ran" "$(runs)" "$before"
  expect "... the runtime is still missing" "$(runtime_version)" ""
  expect "... and nothing is left on disk" "$(leftovers)" ""
done

# ---- The Windows Installer package ----
# The same rule in the package: the installed set-up runs, once the files are
# in place, where neither key holds a version, and its failure leaves the
# program installed.
wine "$INSTDIR/uninstall.exe" /S
wait_until 60 test ! -e "$INSTDIR" || { echo "$NAME: the uninstaller did not finish" >&2; exit 1; }
"$ROOT/tools/release/build-msi.sh" --payload "$WORK/payload" --version "$CURRENT" --icon "$WORK/ostrevin.ico" \
  --engine-setup "$SETUP" --out "$WORK/package.msi" 2>"$WORK/msi.log" || { cat "$WORK/msi.log" >&2; exit 1; }
expect "the package runs the set-up after its files are installed, ignoring its status" \
  "$(msiinfo export "$WORK/package.msi" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "RunEngineSetup" { print $2, $3 }')" \
  "$((18 + 64 + 1024)) EngineSetupFile"
msi_install() {  # the package's status; the set-up inside fetches through the proxy
  local status=0
  http_proxy=http://127.0.0.1:$PROXY_PORT timeout 300 wine msiexec /i "$(win_path "$WORK/package.msi")" /quiet \
    >/dev/null 2>&1 || status=$?
  echo "$status"
}
msi_uninstall() {
  wine msiexec /x "$(win_path "$WORK/package.msi")" /quiet >/dev/null 2>&1 || true
  wait_until 60 test ! -e "$INSTDIR" || { echo "$NAME: the package's uninstall did not finish" >&2; exit 1; }
}
cp "$WORK/site/good.exe" "$WORK/site/fwlink.exe"
remove_runtime
before=$(runs)
expect "the package installed where the runtime is missing: status 0" "$(msi_install)" "0"
expect "... the program is installed" "$(uninstall_entries)" "Ostrevin $CURRENT;"
expect_true "... with the engine set-up beside it" test -f "$INSTDIR/ostrevin.exe" -a -f "$INSTDIR/ostrevin-engine-setup.exe"
expect "... the bootstrapper ran once, silently" "$(tail -n +$((before + 1)) "$REPORT" | tr -d '\r')" \
  "bootstrapper args=[/silent][/install]"
expect "... and the runtime is installed" "$(runtime_version)" "120.0.2210.91"
expect "... leaving nothing on disk" "$(leftovers)" ""
msi_uninstall
# per machine | per user | the set-up runs
while IFS='|' read -r machine user expected; do
  remove_runtime
  register_runtime "$MACHINE_RUNTIME_KEY" "$machine"
  register_runtime "$RUNTIME_KEY" "$user"
  before=$(runs) log_before=$(wc -l < "$WORK/server.log")
  status=$(msi_install)
  expect "the package where the runtime is '$machine' per machine, '$user' per user: the set-up runs $expected time(s)" \
    "$(($(runs) - before))" "$expected"
  [ "$(($(runs) - before))" == "$expected" ] || {
    echo "    the package's status: $status; what the servers saw:"
    tail -n +$((log_before + 1)) "$WORK/server.log" | sed 's/^/      /'
  }
  msi_uninstall
done <<EOF
120.0.1.0|-|0
0.0.0.0|120.0.1.0|0
-|0.0.0.0|1
EOF
cp "$WORK/site/unsigned.exe" "$WORK/site/fwlink.exe"
remove_runtime
before=$(runs)
expect "the package whose engine set-up fails: status 0" "$(msi_install)" "0"
expect "... the program is installed" "$(uninstall_entries)" "Ostrevin $CURRENT;"
expect_true "... with its file" test -f "$INSTDIR/ostrevin.exe"
expect "... nothing ran" "$(runs)" "$before"
expect "... the runtime is still missing" "$(runtime_version)" ""
expect "... and nothing is left on disk" "$(leftovers)" ""
msi_uninstall
expect "its uninstall runs no set-up" "$(runs)" "$before"

finish

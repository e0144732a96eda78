#!/usr/bin/env bash
# Creates a development certificate authority and a certificate for
# localhost / 127.0.0.1 / ::1 signed by it, for the local service.
#
#   tools/dev/dev-ca.sh [DIR]
#
# DIR defaults to $OSTREVIN_DEV_DIR, else ${XDG_DATA_HOME:-~/.local/share}/ostrevin-dev.
# Writes DIR/ca.pem (the authority to trust: pass it to the build as
# -DOSTREVIN_EXTRA_CA_FILE=DIR/ca.pem), DIR/ca.key, DIR/server.pem and
# DIR/server.key. An existing authority is kept; the server certificate is
# made again when it is missing, expires within a week or was not signed by it.
# Never touches the system's trust store.
set -euo pipefail

DIR=${1:-${OSTREVIN_DEV_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/ostrevin-dev}}
mkdir -p "$DIR"
chmod 700 "$DIR"
cd "$DIR"
umask 077

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key -out ca.pem -days 3650 -sha256 \
    -subj "/O=Ostrevin development/CN=Ostrevin local development CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
  rm -f server.pem server.key
  echo "dev-ca: created the development authority $DIR/ca.pem"
fi

if [ -s server.pem ] && [ -s server.key ] \
   && openssl x509 -checkend 604800 -noout -in server.pem >/dev/null 2>&1 \
   && openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1; then
  exit 0
fi

cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/O=Ostrevin development/CN=localhost" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 397 -sha256 -extfile server.ext 2>/dev/null
rm -f server.csr server.ext
chmod 644 ca.pem server.pem
echo "dev-ca: issued $DIR/server.pem for localhost, 127.0.0.1 and ::1"

#!/bin/sh
# Makes signatures with the real minisign command for test runs that cannot
# start it themselves (the Windows tests, which run under wine): the keys
# "maker" and "other", the file the signature tests sign, and one signature
# per key, algorithm (p: prehashed, l: legacy) and trusted comment (in hex;
# empty for minisign's default), as tests/support/update_fixtures.hpp
# looks them up.
#   tests/support/minisign-material.sh <folder>
set -eu
out=$1
mkdir -p "$out"
cd "$out"
rm -f ./*.minisig ./*.pub ./*.key
{ printf 'MZ installer body\n'; head -c 5000 /dev/zero | tr '\0' x; } >setup.exe
for key in maker other; do
  minisign -G -W -f -p "$key.pub" -s "$key.key" >/dev/null
done
sign() {  # <key> <p|l> <trusted comment>
  hex=$(printf '%s' "$3" | od -An -tx1 | tr -d ' \n')
  set -- "$1" "$2" "$3" "$1.$2.$hex.minisig"
  if [ "$2" = l ]; then legacy=-l; else legacy=; fi
  if [ -n "$3" ]; then
    minisign -S -s "$1.key" -m setup.exe -x "$4" -t "$3" $legacy >/dev/null
  else
    minisign -S -s "$1.key" -m setup.exe -x "$4" $legacy >/dev/null
  fi
}
sign maker p ''
sign maker l ''
sign maker p 'version:0.2.0'
sign other p ''
sign maker p "$(printf 'timestamp:1700000000\tversion:0.2.0\tfile:setup.exe')"

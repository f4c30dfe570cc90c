#!/usr/bin/env bash
# scripts/sign with a throwaway self-signed certificate: a signature that
# osslsigncode accepts, one that it rejects once the program is altered
# after signing, and the ways signing must refuse and leave the program
# unsigned.
# Usage: sign.sh SOURCE_DIR PROGRAM.exe
set -uo pipefail
source_dir=$(realpath -e "$1") || exit 1
program=$(realpath -e "$2") || exit 1
sign=$source_dir/scripts/sign
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmora test" \
  -addext extendedKeyUsage=codeSigning -keyout key.pem -out cert.pem \
  2>/dev/null || { echo "openssl could not make a certificate"; exit 1; }
openssl pkey -in key.pem -aes256 -passout pass:letmein -out locked.pem ||
  exit 1

verifies() {  # FILE
  osslsigncode verify -CAfile cert.pem -in "$1" >"$1.verify" 2>&1
}

# Splits a case "NAME|WORDS" into name, and its words into environment
# (NAME=VALUE) and arguments.
split_case() {  # CASE
  name=${1%%|*}
  read -ra words <<<"${1#*|}"
  environment=()
  arguments=()
  for word in "${words[@]}"; do
    case $word in *=*) environment+=("$word") ;; *) arguments+=("$word") ;; esac
  done
}

# Cases that sign: NAME, then the environment and arguments of scripts/sign.
signing_cases=(
  "options|--cert cert.pem --key key.pem --ca cert.pem"
  "environment|VELMORA_SIGN_CERT=cert.pem VELMORA_SIGN_KEY=key.pem VELMORA_SIGN_CA=cert.pem"
  "locked key|SECRET=letmein --cert cert.pem --key locked.pem --pass-env SECRET --ca cert.pem"
)
for case in "${signing_cases[@]}"; do
  split_case "$case"
  cp "$program" signed.exe
  if ! env "${environment[@]}" "$sign" "${arguments[@]}" signed.exe >/dev/null; then
    fail "$name: scripts/sign failed"
    continue
  fi
  cmp -s "$program" signed.exe && fail "$name: the program is unchanged"
  verifies signed.exe || fail "$name: osslsigncode verify rejects the signed program"
  grep -q "Subject: /CN=Velmora test" signed.exe.verify ||
    fail "$name: the signature is not the test certificate's"
  echo "ok: $name: signed, and osslsigncode verify accepts it"
done

# Altered after signing: one byte of code, and one byte of the resources
# (the version block), each breaks the signature.
cp "$program" signed.exe
"$sign" --cert cert.pem --key key.pem --ca cert.pem signed.exe >/dev/null ||
  fail "signing for the alteration cases failed"
for section in .text .rsrc; do
  start=$(x86_64-w64-mingw32-objdump -h signed.exe |
    awk -v s="$section" '$2 == s { print $6 }')
  [ -n "$start" ] || { fail "no $section section"; continue; }
  offset=$((0x$start + 64))
  cp signed.exe altered.exe
  byte=$(od -An -tu1 -j "$offset" -N1 altered.exe | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
    dd of=altered.exe bs=1 seek="$offset" conv=notrunc status=none
  cmp -s signed.exe altered.exe && fail "$section: the alteration did nothing"
  if verifies altered.exe; then
    fail "$section: osslsigncode verify accepts a program altered after signing"
  else
    echo "ok: a byte of $section altered after signing: osslsigncode verify rejects it"
  fi
done

# Refusals: each leaves the program exactly as it was.
refusal_cases=(
  "no certificate|--key key.pem --ca cert.pem"
  "no key|--cert cert.pem --ca cert.pem"
  "wrong password|SECRET=guess --cert cert.pem --key locked.pem --pass-env SECRET --ca cert.pem"
  "password variable unset|--cert cert.pem --key locked.pem --pass-env VELMORA_NO_SUCH_VARIABLE --ca cert.pem"
  "root not trusted|--cert cert.pem --key key.pem --ca /dev/null"
)
for case in "${refusal_cases[@]}"; do
  split_case "$case"
  cp "$program" unsigned.exe
  if env "${environment[@]}" "$sign" "${arguments[@]}" unsigned.exe \
    >/dev/null 2>"refusal.log"; then
    fail "$name: scripts/sign succeeded"
  elif ! cmp -s "$program" unsigned.exe; then
    fail "$name: the program was changed"
  elif [ -e unsigned.exe.signed ]; then
    fail "$name: a half-signed file was left behind"
  else
    echo "ok: $name: refused ($(grep '^sign:' refusal.log | tail -n 1))"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi

#!/usr/bin/env bash
# Two releases of the same source, built from two folders of different
# names and depths, one after the other (so at different times), by
# different umasks, give byte-identical programs, debug files and zips; the
# programs hold no folder of either build, are stripped, and name their
# debug file with its CRC. A third, signed release keeps the unsigned
# programs and their checksums, and its programs verify.
# Usage: reproducible.sh SOURCE_DIR
set -uo pipefail
source_dir=$(realpath -e "$1") || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The source as a fresh clone would have it: the tracked files (as they are
# in the work tree), or everything but build output outside git.
copy_source() {  # TARGET
  mkdir -p "$1"
  if [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$source_dir" ]; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
      xargs -0 cp --parents -t "$1" 2>/dev/null)
  else
    (cd "$source_dir" && tar --exclude='./build*' --exclude=./dist -cf - .) |
      tar -xf - -C "$1"
  fi
}

first=$work/a/velmora
second=$work/a-much-longer-folder-name/deeper/velmora-source
copy_source "$first"
copy_source "$second"

release() {  # TREE UMASK [SIGNING ARGUMENTS]
  local tree=$1 mask=$2
  shift 2
  if ! (umask "$mask" && "$tree/scripts/release" "$@") >"$tree.log" 2>&1; then
    tail -n 30 "$tree.log"
    fail "scripts/release failed in $tree"
    return 1
  fi
}

release "$first" 022 || exit 1
started=$(date +%s)
# A link time stamp has a resolution of one second.
while [ "$(date +%s)" -le "$started" ]; do sleep 0.2; done
release "$second" 027 || exit 1

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
  "$first/build/release/CMakeCache.txt")
name=velmora-update-$version-win64
mapfile -t programs <"$first/build/release/windows-programs.txt"
echo "programs: ${programs[*]}"
[ ${#programs[@]} -gt 0 ] || fail "the build names no program"

compared=()
for program in "${programs[@]}"; do
  compared+=("build/release/$program" "build/release/$program.debug")
done
compared+=("dist/$name.zip" "dist/$name-debug.zip" "dist/$name.sha256")
for file in "${compared[@]}"; do
  if ! cmp "$first/$file" "$second/$file"; then
    fail "$file differs between the two builds"
  else
    echo "ok: $file identical ($(sha256sum <"$first/$file" | cut -c1-16)...)"
  fi
done

objdump=x86_64-w64-mingw32-objdump
objcopy=x86_64-w64-mingw32-objcopy
for program in "${programs[@]}"; do
  exe=$first/build/release/$program
  # No folder of either build: neither the source nor the build folder.
  strings -a "$exe" "$exe.debug" >"$work/strings"
  for tree in "$first" "$second" "$work"; do
    if grep -qF "$tree" "$work/strings"; then
      fail "$program or its debug file holds the folder $tree"
    fi
  done
  sections=$($objdump -h "$exe")
  if grep -q ' \.debug_' <<<"$sections"; then
    fail "$program is not stripped"
  fi
  $objdump -h "$exe.debug" | grep -q ' \.debug_info ' ||
    fail "$program.debug holds no debug information"
  # .gnu_debuglink: the file name, padding to 4 bytes, the CRC-32 of the
  # file, little-endian.
  if $objcopy --dump-section .gnu_debuglink="$work/link" "$exe" "$work/out.exe"; then
    python3 - "$work/link" "$exe.debug" "$program.debug" <<'PYTHON' || fail "$program: its debug link is wrong"
import sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")].decode()
crc = int.from_bytes(link[-4:], "little")
actual = zlib.crc32(open(sys.argv[2], "rb").read())
if name != sys.argv[3] or crc != actual:
    sys.exit(f"debug link {name} {crc:08x}, file {sys.argv[3]} {actual:08x}")
PYTHON
  else
    fail "$program has no .gnu_debuglink"
  fi
  stamp=$($objdump -p "$exe" | sed -n 's/^Time\/Date[[:space:]]*//p')
  [ "$stamp" = "Thu Jan  1 00:00:00 1970" ] ||
    fail "$program carries the link time $stamp"
done

# The zip: the expected files under one folder, at one time, with fixed
# modes, and checksums that hold.
python3 - "$first/dist/$name.zip" "$name" "${programs[@]}" <<'PYTHON' || fail "the zip's contents"
import sys, zipfile
path, top, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
z = zipfile.ZipFile(path)
names = [i.filename for i in z.infolist()]
expected = sorted([f"{top}/{p}" for p in programs] + [f"{top}/README.txt",
    f"{top}/SHA256SUMS", f"{top}/example/vlmfile.upd"])
assert names == expected, names
for info in z.infolist():
    mode = info.external_attr >> 16
    want = 0o100755 if info.filename.endswith(".exe") else 0o100644
    assert info.date_time == (1980, 1, 1, 0, 0, 0), info
    assert mode == want, (info.filename, oct(mode))
print("ok: zip holds " + ", ".join(n.split("/", 1)[1] for n in names))
PYTHON
mkdir -p "$work/unpacked"
python3 -m zipfile -e "$first/dist/$name.zip" "$work/unpacked"
(cd "$work/unpacked/$name" && sha256sum --quiet -c SHA256SUMS) ||
  fail "SHA256SUMS does not hold in the zip"

# A signed release: the programs in the zip are signed and verify; the
# unsigned ones, and their published checksums, are those built above.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmora test" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" \
  -out "$work/cert.pem" 2>/dev/null || fail "openssl could not make a certificate"
if release "$second" 022 --cert "$work/cert.pem" --key "$work/key.pem" \
  --ca "$work/cert.pem"; then
  cmp -s "$first/dist/$name.sha256" "$second/dist/$name.sha256" ||
    fail "signing changed the unsigned programs' checksums"
  rm -rf "$work/signed"
  python3 -m zipfile -e "$second/dist/$name.zip" "$work/signed"
  (cd "$work/signed/$name" && sha256sum --quiet -c SHA256SUMS) ||
    fail "SHA256SUMS does not hold in the signed zip"
  for program in "${programs[@]}"; do
    if osslsigncode verify -CAfile "$work/cert.pem" \
      -in "$work/signed/$name/$program" >/dev/null 2>&1; then
      echo "ok: signed release: $program verifies"
    else
      fail "signed release: $program does not verify"
    fi
    cmp -s "$work/signed/$name/$program" "$first/build/release/$program" &&
      fail "signed release: $program is not signed"
  done
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi

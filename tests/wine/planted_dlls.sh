#!/usr/bin/env bash
# Planted DLLs: a Windows program of ours, run under Wine in an update
# folder full of DLLs named as system DLLs, must load none of them.
#
# The probe DLL (tests/wine/dll_probe.cpp) is copied under each name below
# and leaves NAME.dll.loaded beside itself when a process loads it. Wine is
# told to prefer a DLL found on the search path to its own for these names
# (WINEDLLOVERRIDES NAME=n,b), which is what Windows does for every DLL
# that is not a KnownDLL.
#
#   planted_dlls.sh WINE_RUN PROBE.dll WHERE PROGRAM.exe [ARGS...]
#
# WHERE is where the probes lie:
#   update-folder   beside the program, which runs from its update folder
#                   (the folder it was copied to is the current one);
#   current-folder  in the current folder (the update folder) only; the
#                   program stays where it is.
# The update folder holds a small update of a small installation, so that
# velmora-update and velmora-plan take their ordinary path through the
# registry, the files and a message box; velmora-pack packs two small
# builds there. The program must end with exit code 0 and leave no marker. The launcher beside PROGRAM goes with it.
#
# With --control first, PROGRAM is velmora-wine-dll-control.exe, which
# loads every name without protection, to prove that the probes, the
# overrides and the markers show a load when there is one. From the update
# folder, where the program's folder comes first, every probe must load.
# From the current folder, which the default search reaches only after
# System32, Wine finds its own copy there first for the names it ships,
# so only the others load (cryptbase, profapi and wldp with Wine 8): at
# least one must.
set -euo pipefail

# The DLLs a program or a system DLL it uses may load by name: user32's
# imports and its input and theming DLLs, the common controls and the
# desktop composition a window may pull in, and what the registry and
# security calls load on Windows.
readonly PLANTED=(version imm32 uxtheme dwmapi cryptbase comctl32 userenv
  winmm msimg32 dbghelp profapi sspicli wldp)
readonly KEY='HKEY_USERS\.DEFAULT\Software\Corvane\Velmora'

control=no
if [ "${1-}" = --control ]; then
  control=yes
  shift
fi
if [ $# -ne 4 ]; then
  echo "usage: planted_dlls.sh [--control] WINE_RUN PROBE.dll" \
    "update-folder|current-folder PROGRAM.exe" >&2
  exit 2
fi
wine_run=$1 probe=$2 where=$3 program=$4
arguments=()
expected=()
if [ "$control" = yes ]; then
  arguments=("${PLANTED[@]/%/.dll}")
  expected=("${PLANTED[@]}")
fi

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/velmora-planted.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
update=$sandbox/update
install=$sandbox/install
mkdir -p "$update" "$install/elmdll"

printf 'old\n' >"$install/notes.txt"
printf 'new\n' >"$update/notes.txt"
printf 'notes.txt root\r\n_BuildNumber 4.2.1\r\n' >"$update/vlmfile.upd"
printf 'REGEDIT4\r\n\r\n[%s]\r\n"Path"="%s"\r\n\r\n' "$KEY" "$install" \
  >"$sandbox/registry.reg"

for name in "${PLANTED[@]}"; do
  cp "$probe" "$update/$name.dll"
done
# velmora-pack builds an update folder from two builds beside the probes.
if [ "$control" = no ] && [ "$(basename "$program")" = velmora-pack.exe ]; then
  mkdir -p "$update/old" "$update/new"
  printf 'old\n' >"$update/old/notes.txt"
  printf 'new\n' >"$update/new/notes.txt"
  arguments=(old new out)
fi
case $where in
  update-folder)
    cp "$program" "$(dirname "$program")/velmora-wine-launch.exe" "$update/"
    program=$update/$(basename "$program")
    ;;
  current-folder) ;;
  *)
    echo "planted_dlls.sh: WHERE is update-folder or current-folder" >&2
    exit 2
    ;;
esac

overrides=$(printf '%s,' "${PLANTED[@]}")
status=0
(cd "$update" &&
  VELMORA_REGISTRY=$sandbox/registry.reg \
    VELMORA_WINE_DLL_OVERRIDES="${overrides%,}=n,b" \
    "$wine_run" "$program" "${arguments[@]}" >"$sandbox/stdout") ||
  status=$?

loaded=()
for name in "${PLANTED[@]}"; do
  [ ! -e "$update/$name.dll.loaded" ] || loaded+=("$name")
done
echo "$(basename "$program") with the probes in the $where:" \
  "exit code $status, loaded: ${loaded[*]:-none}"

failed=no
if [ "$status" -ne 0 ]; then
  echo "FAILED: exit code $status, not 0; its output:" >&2
  cat "$sandbox/stdout" >&2
  failed=yes
fi
if [ "$control" = yes ] && [ "$where" = current-folder ]; then
  if [ ${#loaded[@]} -eq 0 ]; then
    echo "FAILED: no probe loaded from the current folder" >&2
    failed=yes
  fi
elif [ "${loaded[*]-}" != "${expected[*]-}" ]; then
  echo "FAILED: loaded ${loaded[*]:-none}, expected ${expected[*]:-none}" >&2
  failed=yes
fi
[ "$failed" = no ]

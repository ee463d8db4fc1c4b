#!/usr/bin/env bash
# What the test suite must leave as it found it: the machine's NorValis
# install under /usr/local, its service in /etc and root's home (settings,
# logs).
#   machine_state.sh take <file>      writes the state of /usr/local, /etc and
#                                     root's home to <file>
#   machine_state.sh compare <file>   compares their state now with <file>
#   machine_state.sh changes <before> <after>
#                                     compares two such states
# A comparison fails, naming each path, when the NorValis install (the files
# its install rules put down, under their own names), the service's unit and
# its links in /etc/systemd/system, or root's home changed. What else changed
# in /usr/local and /etc it lists as a note and passes: other programs on the
# machine add accounts and install things while the suite runs, and the
# suite's programs write only to overlays of those places.
# The state is a listing of every file, folder and link (type, mode, owner,
# size, link target, modification and change times) and the content hash of
# every file under /usr/local and /etc. No write leaves a file's
# change time as it was, so in root's home, whose toolchains hold hundreds of
# thousands of files, the listing alone tells a changed file without reading
# gigabytes twice. Left out are the compiler caches (CCACHE_DIR, the
# project's default one and ccache's own, which builds beside the suite
# write: a build of another tree uses the default while this one's run has
# a cache of its own) and root's NorValis logs, which a host server or
# service the machine runs writes while the suite runs.
set -euo pipefail
mode=${1:-}
case "$mode:$#" in
  take:2 | compare:2 | changes:3) ;;
  *)
    echo "usage: machine_state.sh take|compare <file>, or machine_state.sh changes <before> <after>" >&2
    exit 2
    ;;
esac

# A state names the places it lists first, in lines of their own, so that a
# comparison tells them apart by the state alone.
place() { sed -n "s/^# $1: //p" "$2" | head -n 1; }

# Whether a path is the suite's to keep as it was: root's home, the NorValis
# install's own files (the names its install rules give them) and the
# service's unit and links.
ours() {
  local p=$1
  if [ -n "$home" ] && { [ "$p" = "$home" ] || [ "${p#"$home"/}" != "$p" ]; }; then return 0; fi
  case "$p" in
    "$install"/bin/norvalis | "$install"/lib/norvalis | "$install"/lib/norvalis/* | \
    "$install"/share/norvalis | "$install"/share/norvalis/* | \
    "$install"/lib/systemd/system/norvalis.service | "$install"/share/applications/com.norvalis.app.desktop | "$install"/share/applications/norvalis.desktop | \
    "$install"/share/metainfo/com.norvalis.app.metainfo.xml | "$install"/share/metainfo/norvalis.metainfo.xml | \
    "$install"/share/metainfo/com.norvalis.NorValis.metainfo.xml | "$install"/share/man/man1/norvalis.1 | \
    "$install"/share/icons/hicolor/*/apps/norvalis.* | "$install"/share/icons/hicolor/*/apps/norvalis-symbolic.* | \
    "$etc"/systemd/system/norvalis.service | "$etc"/systemd/system/norvalis.service.d | \
    "$etc"/systemd/system/norvalis.service.d/* | "$etc"/systemd/system/*/norvalis.service)
      return 0 ;;
  esac
  return 1
}

# Compares two states: lists what changed, the suite's paths last, and fails
# when any of those did.
changes() {
  local before=$1 after=$2 changed p
  install=$(place install "$before") etc=$(place service "$before") home=$(place home "$before")
  # The paths of the lines that differ, once each.
  changed=$({ diff "$before" "$after" || true; } | sed -n '/^[<>] # /d; s/^[<>] //p' |
    sed -E 's/^[a-z] [0-7]+ [^ ]+ [0-9]+ [0-9.]+ [0-9.]+ (.*) -> .*$/\1/; t; s/^[0-9a-f]{32}  //' | LC_ALL=C sort -u)
  [ -n "$changed" ] || return 0
  local mine=() others=()
  while IFS= read -r p; do
    if ours "$p"; then mine+=("$p"); else others+=("$p"); fi
  done <<<"$changed"
  if [ "${#others[@]}" -gt 0 ]; then
    echo "Note: changed meanwhile elsewhere in /usr/local and /etc (${#others[@]} paths; other programs on the" \
         "machine write there, the tests' programs only to overlays of their own):" >&2
    printf '  %s\n' "${others[@]:0:50}" >&2
    [ "${#others[@]}" -le 50 ] || echo "  ... and $((${#others[@]} - 50)) more" >&2
  fi
  [ "${#mine[@]}" -gt 0 ] || return 0
  echo "The tests changed the machine's NorValis install, its service or root's home (${#mine[@]} paths):" >&2
  printf '  %s\n' "${mine[@]:0:50}" >&2
  [ "${#mine[@]}" -le 50 ] || echo "  ... and $((${#mine[@]} - 50)) more" >&2
  return 1
}

if [ "$mode" = changes ]; then
  changes "$2" "$3"
  exit
fi
out=$2

# Only root can write there, and only root can read all of root's home.
[ "$(id -u)" -eq 0 ] || exit 0

home=$(getent passwd 0 | cut -d: -f6)
install= etc=
[ -d /usr/local ] && install=$(realpath /usr/local)
[ -d /etc ] && etc=$(realpath /etc)
if [ -n "$home" ] && [ "$home" != / ] && [ -d "$home" ]; then home=$(realpath "$home"); else home=; fi
places=()
for p in "$install" "$etc" "$home"; do
  [ -n "$p" ] && [ "$p" != / ] && places+=("$p")
done
left_out=("$home/.cache/norvalis-ccache" "$home/.cache/ccache" "$home/.local/share/logs/NorValis")
[ -n "${CCACHE_DIR:-}" ] && left_out+=("$CCACHE_DIR")

state() {
  local prune=() d
  printf '# install: %s\n# service: %s\n# home: %s\n' "$install" "$etc" "$home"
  for d in "${left_out[@]}"; do
    [ -d "$d" ] && prune+=(-path "$(realpath "$d")" -prune -o)
  done
  # -xdev: a filesystem mounted below is not the machine's install.
  # A file that goes while it is listed is told by the comparison.
  { LC_ALL=C find "${places[@]}" -xdev "${prune[@]}" -printf '%y %m %u:%g %s %T@ %C@ %p -> %l\n' 2>/dev/null || true; } |
    LC_ALL=C sort -k7
  for p in "${places[@]}"; do
    [ "$p" = "$home" ] && continue
    { LC_ALL=C find "$p" -xdev -type f -print0 2>/dev/null || true; } |
      { xargs -0 -r -P "$(nproc)" -n 500 md5sum 2>/dev/null || true; }
  done | LC_ALL=C sort -k2
}

if [ "$mode" = take ]; then
  state >"$out"
  exit 0
fi

now=$(mktemp)
trap 'rm -f "$now"' EXIT
state >"$now"
changes "$out" "$now"

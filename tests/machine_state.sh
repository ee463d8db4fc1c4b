#!/usr/bin/env bash
# What the test suite must leave as it found it: the machine's /usr/local
# (where a user's NorValis is installed), /etc (its service, the accounts) and
# root's home (settings, logs).
#   machine_state.sh take <file>     writes their state to <file>
#   machine_state.sh compare <file>  fails, naming each path that changed, if
#                                    their state is not what <file> holds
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
mode=${1:-} out=${2:-}
if [ -z "$out" ] || { [ "$mode" != take ] && [ "$mode" != compare ]; }; then
  echo "usage: machine_state.sh take|compare <file>" >&2
  exit 2
fi

# Only root can write there, and only root can read all of root's home.
[ "$(id -u)" -eq 0 ] || exit 0

home=$(getent passwd 0 | cut -d: -f6)
places=()
for p in /usr/local /etc "$home"; do
  [ -n "$p" ] && [ "$p" != / ] && [ -d "$p" ] && places+=("$(realpath "$p")")
done
left_out=("$home/.cache/norvalis-ccache" "$home/.cache/ccache" "$home/.local/share/logs/NorValis")
[ -n "${CCACHE_DIR:-}" ] && left_out+=("$CCACHE_DIR")

state() {
  local prune=() d
  for d in "${left_out[@]}"; do
    [ -d "$d" ] && prune+=(-path "$(realpath "$d")" -prune -o)
  done
  # -xdev: a filesystem mounted below is not the machine's install.
  # A file that goes while it is listed is told by the comparison.
  { LC_ALL=C find "${places[@]}" -xdev "${prune[@]}" -printf '%y %m %u:%g %s %T@ %C@ %p -> %l\n' 2>/dev/null || true; } |
    LC_ALL=C sort -k7
  for p in "${places[@]}"; do
    [ "$p" = "$(realpath "$home")" ] && continue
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
if cmp -s "$out" "$now"; then exit 0; fi
# The paths of the lines that differ, once each.
changed=$({ diff "$out" "$now" || true; } | sed -n 's/^[<>] //p' |
  sed -E 's/^[a-z] [0-7]+ [^ ]+ [0-9]+ [0-9.]+ [0-9.]+ (.*) -> .*$/\1/; t; s/^[0-9a-f]{32}  //' | LC_ALL=C sort -u)
count=$(printf '%s\n' "$changed" | wc -l)
echo "The tests changed the machine's install, services or root's home ($count paths):" >&2
printf '%s\n' "$changed" | head -50 | sed 's/^/  /' >&2
[ "$count" -le 50 ] || echo "  ... and $((count - 50)) more" >&2
exit 1

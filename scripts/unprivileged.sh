#!/usr/bin/env bash
# Runs a command from the repository root as an ordinary user, as the people
# the programs are for run them: root's powers hide faults (root writes into a
# read-only directory). Run as root: scripts/unprivileged.sh <command...>
# The user velmora-ci is created when missing (no password, no login) and
# gets a fresh HOME and TMPDIR of its own. The repository is made readable for
# it, the directories above it searchable (never readable or writable) where
# they are not, and build/Testing writable for ctest; the modes above the
# repository and the ownership of build/Testing are put back afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
user=velmora-ci
id -u "$user" >/dev/null 2>&1 ||
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
as_user() { setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }

scratch=$(mktemp -d /tmp/velmora-ci.XXXXXX)
restore=()
cleanup() {
  for m in "${restore[@]}"; do chmod "${m%% *}" "${m#* }"; done
  if [ -d build/Testing ]; then chown -R --reference=build build/Testing; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

above=()
d=$PWD
while [ "$d" != / ]; do
  d=$(dirname "$d")
  above=("$d" "${above[@]}")
done
for d in "${above[@]}"; do
  if ! as_user test -x "$d"; then
    restore+=("$(stat -c %a "$d") $d")
    chmod o+x "$d"
  fi
done
chmod o+rx .
find . -mindepth 1 -maxdepth 1 ! -name .git -exec chmod -R o+rX {} +
mkdir -p build/Testing "$scratch/home" "$scratch/tmp"
chown -R "$user:" build/Testing "$scratch"

as_user env HOME="$scratch/home" TMPDIR="$scratch/tmp" USER="$user" LOGNAME="$user" "$@"

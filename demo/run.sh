#!/usr/bin/env bash
# The main job, end to end on a temporary HOME: builds a small sample
# application around the built launcher and extractor, archives it, wraps it in
# an installer bundle, installs it and starts it through its launcher; then
# updates it to a second version served by a local update server, doing what
# the application's own code does (request, preparation, plan, applier): first
# through the full archive, since no patch is published, then to a third
# version through a patch; starts each new version and uninstalls it again.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${VELMORA_BUILD:-$top/build}

# Every path the preparer and the applier are given must be canonical and
# physical, so HOME is resolved once here.
export HOME=$(realpath "$(mktemp -d /tmp/velmora-demo-XXXXXX)")
background=()   # processes this script started and must stop
cleanup() {
  local pid
  for pid in "${background[@]}"; do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  chmod -R u+rwx "$HOME" 2>/dev/null || true
  rm -rf "$HOME"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export PATH="$build/tools:$PATH"   # the stand-in `open` and `xattr`
step() { printf '\n==> %s\n' "$*"; }

identifier=com.example.demo
channel=stable
artifact_prefix=$channel-macos-arm64

step "Starting the update server (plain HTTP is allowed on loopback only)"
www=$HOME/update-server
mkdir -p "$www"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$www" > "$HOME/update-server.log" 2>&1 &
background+=($!)
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$HOME/update-server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the update server did not start:"; cat "$HOME/update-server.log"; exit 1; }
base_url=http://127.0.0.1:$port
echo "Serving $www at $base_url"

# The files every version of Demo.app ships: the real launcher, a native main
# program and the extractor as its uninstall manager.
app_tree() {
  mkdir -p "$1/Demo.app/Contents/MacOS" "$1/Demo.app/Contents/Resources"
  cp "$build/src/launcher/launcher" "$1/Demo.app/Contents/MacOS/launcher"
  cp "$build/demo/velmora_demo_main" "$1/Demo.app/Contents/MacOS/main"
  cp "$build/src/extractor/extractor" "$1/Demo.app/Contents/Resources/uninstall"
  printf '{"mainProcess":"rust"}' > "$1/Demo.app/Contents/Resources/build.json"
}
tar_app() { tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 -C "$1" -cf - Demo.app; }
# Writes the version record of the tree in <dir> for <version> and prints the
# hash. The hash names the archive and the recipe; it comes from the archive
# without its version record, so two versions must differ in more than that.
stamp_version() {
  local hash
  hash=$(tar_app "$1" | sha256sum | cut -c1-13)   # a version hash has at most 13 characters
  printf '{"identifier":"%s","channel":"%s","version":"%s","hash":"%s","name":"Demo","displayName":"Demo","baseUrl":"%s"}' \
    "$identifier" "$channel" "$2" "$hash" "$base_url" > "$1/Demo.app/Contents/Resources/version.json"
  echo "$hash"
}
json_get() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

step "Making the sample application Demo.app 1.0.0"
src=$HOME/src-1.0.0
app_tree "$src"
hash=$(stamp_version "$src" 1.0.0)
find "$src/Demo.app" | sed "s|$src/||"
echo "version record: $(cat "$src/Demo.app/Contents/Resources/version.json")"

step "Archiving it as $hash.tar.zst and building the installer bundle"
installer="$HOME/Downloads/Demo Installer.app"
mkdir -p "$installer/Contents/MacOS" "$installer/Contents/Resources"
tar_app "$src" | zstd -q -19 -T0 -o "$installer/Contents/Resources/$hash.tar.zst"
cp "$build/src/extractor/extractor" "$installer/Contents/MacOS/Demo Installer"
printf '{"identifier":"%s","name":"Demo","channel":"%s","hash":"%s"}' "$identifier" "$channel" "$hash" \
  > "$installer/Contents/Resources/metadata.json"
find "$installer" | sed "s|$HOME/||"

step "Running the installer (as the user opening Demo Installer.app)"
"$installer/Contents/MacOS/Demo Installer"
sleep 0.5   # the stand-in open started the app in the background

app=$installer   # the application bundle took the installer bundle's place
root="$HOME/Library/Application Support/$identifier/$channel"
step "What was installed"
echo "Application bundle (in place of the installer bundle):"
find "$HOME/Downloads" | sed "s|$HOME/||"
echo
echo "Install root:"
find "$root" | sed "s|$HOME/||"
echo
echo "Recipe ($(wc -c < "$root/self-extraction/$hash.recipe.json") bytes), first 300 bytes:"
head -c 300 "$root/self-extraction/$hash.recipe.json"; echo ...
echo
echo "Install manifest:"
cat "$root/.velmora-uninstall.json"; echo
cmp "$root/uninstall" "$installer/Contents/Resources/uninstall" && echo "Uninstall manager: identical to the bundle's own copy"

step "Starting the application through its launcher"
"$app/Contents/MacOS/launcher"

# What the running application does to update itself: a fresh transaction id
# names the request, the stage, the plan, the helper and the result.
# update_to <version> <hash> <uncompressed archive> <artifact file>
update_to() {
  local version=$1 new_hash=$2 tar=$3 artifact_file=$4
  local tar_size tar_sha256 tid request status prepared record served_before
  tar_size=$(stat -c %s "$tar")
  tar_sha256=$(sha256sum "$tar" | cut -c1-64)
  tid=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  request="$root/.velmora-prepare-$tid.json"
  step "Preparing the update to $version: the bundle's own extractor --prepare-update <request> --quiet"
  cat > "$request" <<EOF
{
  "schema_version": 1,
  "transaction_id": "$tid",
  "identifier": "$identifier",
  "channel": "$channel",
  "version": "$version",
  "hash": "$new_hash",
  "base_hash": "$(json_get "$app/Contents/Resources/version.json" hash)",
  "platform": "macos",
  "arch": "arm64",
  "base_url": "$base_url",
  "channel_root": "$root",
  "app_bundle_path": "$app",
  "artifact_file": "$artifact_file",
  "tar_sha256": "$tar_sha256",
  "tar_size": $tar_size
}
EOF
  echo "Update request ${request#$HOME/}:"
  cat "$request"
  served_before=$(wc -l < "$HOME/update-server.log")
  status=0
  "$app/Contents/Resources/uninstall" --prepare-update "$request" --quiet || status=$?
  echo "exit status $status"
  echo "asked of the update server:"
  tail -n +"$((served_before + 1))" "$HOME/update-server.log" | grep -o '"GET [^"]*" [0-9]*' | sed 's/^/  server: /' || true
  [ "$status" -eq 0 ] || exit 1
  rm "$request"   # the preparer only reads the request; the application removes it
  prepared="$app.prepared-$new_hash"
  record="$root/self-extraction/.velmora-prepared-update.json"
  echo
  echo "Prepared stage beside the application:"
  find "$prepared" -maxdepth 4 | sed "s|$HOME/||"
  echo
  echo "Prepared-update record:"
  cat "$record"; echo

  step "Applying it: velmora-update-$tid --apply-update <plan> --quiet"
  # The application starts the applier and exits; a short-lived process plays the
  # running application here, and the applier waits for it before swapping.
  sleep 3 &
  local app_pid=$!
  background+=("$app_pid")
  local plan="$root/.velmora-update-$tid.json"
  local result="$root/.velmora-update-$tid.result.json"
  cat > "$plan" <<EOF
{
  "schema_version": 2,
  "transaction_id": "$tid",
  "identifier": "$identifier",
  "channel": "$channel",
  "platform": "macos",
  "arch": "arm64",
  "version": "$version",
  "hash": "$new_hash",
  "app_bundle_path": "$app",
  "channel_root": "$root",
  "parent_pid": $app_pid,
  "result_path": "$result",
  "retained_tar_path": "",
  "recipe_path": "$(json_get "$record" recipe_path)",
  "recipe_sha256": "$(json_get "$record" recipe_sha256)",
  "staging_path": "$(json_get "$record" staging_path)"
}
EOF
  echo "Update plan ${plan#$HOME/} (the application, pid $app_pid, exits in about 3 seconds):"
  cat "$plan"
  local helper="$root/velmora-update-$tid"
  cp "$app/Contents/Resources/uninstall" "$helper"   # a regular file, not a link
  status=0
  local started=$SECONDS
  "$helper" --apply-update "$plan" --quiet || status=$?
  echo "exit status $status after $((SECONDS - started)) s (it waited for pid $app_pid to exit)"
  [ -e "$result" ] || { echo "no result document"; exit 1; }
  echo
  echo "Result document ${result#$HOME/}:"
  cat "$result"; echo
  [ "$status" -eq 0 ] || exit 1
  rm "$result"   # read by the application, which then removes it
  echo
  echo "Beside the application (no stage, no previous bundle left):"
  find "$HOME/Downloads" -maxdepth 1 | sed "s|$HOME/||"
  echo "Install root:"
  find "$root" | sed "s|$HOME/||"
  echo "Version record of the installed bundle: $(cat "$app/Contents/Resources/version.json")"
  echo "Install manifest now records version $(json_get "$root/.velmora-uninstall.json" version)"
  sleep 0.5   # the applier opened the new version in the background
}

step "Building Demo.app 2.0.0 and publishing it on the update server"
src2=$HOME/src-2.0.0
app_tree "$src2"
printf 'Demo 2.0.0: now with release notes.\n' > "$src2/Demo.app/Contents/Resources/release-notes.txt"
hash2=$(stamp_version "$src2" 2.0.0)
tar_app "$src2" > "$HOME/Demo-2.0.0.tar"
artifact_file=$artifact_prefix-$hash2.tar.zst
zstd -q -19 -T0 -o "$www/$artifact_file" "$HOME/Demo-2.0.0.tar"
echo "hash $hash2; uncompressed archive $(stat -c %s "$HOME/Demo-2.0.0.tar") bytes"
echo "served: $artifact_file ($(stat -c %s "$www/$artifact_file") bytes)"
echo "not served: the patch from the installed version, $artifact_prefix-$hash.patch,"
echo "so the preparer says why it cannot patch and streams the full archive instead"
update_to 2.0.0 "$hash2" "$HOME/Demo-2.0.0.tar" "$artifact_file"

step "Starting the updated application through its launcher"
"$app/Contents/MacOS/launcher"

step "Building Demo.app 3.0.0 and publishing a patch from 2.0.0"
src3=$HOME/src-3.0.0
cp -a "$src2" "$src3"
printf 'Demo 3.0.0: the release notes grew a second line.\n' >> "$src3/Demo.app/Contents/Resources/release-notes.txt"
hash3=$(stamp_version "$src3" 3.0.0)
tar_app "$src3" > "$HOME/Demo-3.0.0.tar"
artifact_file3=$artifact_prefix-$hash3.tar.zst
zstd -q -19 -T0 -o "$www/$artifact_file3" "$HOME/Demo-3.0.0.tar"
# Patches are made outside the system: bsdiff from the exact 2.0.0 archive to
# the 3.0.0 one, then stored as TRDIFF10 (each stream one Zstandard frame).
bsdiff "$HOME/Demo-2.0.0.tar" "$HOME/Demo-3.0.0.tar" "$HOME/2-to-3.bsdiff"
patch_file=$artifact_prefix-$hash2.patch
python3 "$top/bench/bsdiff_to_trdiff.py" "$HOME/2-to-3.bsdiff" "$www/$patch_file"
echo "hash $hash3; uncompressed archive $(stat -c %s "$HOME/Demo-3.0.0.tar") bytes"
echo "served: $patch_file ($(stat -c %s "$www/$patch_file") bytes, TRDIFF10) and $artifact_file3 ($(stat -c %s "$www/$artifact_file3") bytes)"
echo "The preparer rebuilds the installed archive from its recipe and the bundle, applies the"
echo "patch to it and extracts the result as it streams; the full archive is not fetched."
update_to 3.0.0 "$hash3" "$HOME/Demo-3.0.0.tar" "$artifact_file3"

step "Starting the application, now 3.0.0, through its launcher"
"$app/Contents/MacOS/launcher"

step "Uninstalling it: launcher --uninstall --quiet"
status=0
"$app/Contents/MacOS/launcher" --uninstall --quiet || status=$?
echo "exit status $status"
[ "$status" -eq 0 ] || exit 1
for p in "$app" "$root/uninstall" "$root/.velmora-uninstall.json" "$root/self-extraction" "$root"; do
  if [ -e "$p" ]; then echo "still there: ${p#$HOME/}"; else echo "gone: ${p#$HOME/}"; fi
done
if [ -d "$root" ]; then
  # Without --delete-data the root goes only once nothing else is in it: the
  # uninstall removes what the system made there (the preparer's lock file too,
  # while holding it), but not what someone else put there.
  echo "left in the install root: $(ls -A "$root")"
fi

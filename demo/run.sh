#!/usr/bin/env bash
# The main job, end to end on a temporary HOME: builds a small sample
# application around the built launcher and extractor, archives it, wraps it in
# an installer bundle, installs it, starts it through its launcher and
# uninstalls it again.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${VELMORA_BUILD:-$top/build}

export HOME=$(mktemp -d /tmp/velmora-demo-XXXXXX)
trap 'chmod -R u+rwx "$HOME" 2>/dev/null; rm -rf "$HOME"' EXIT
export PATH="$build/tools:$PATH"   # the stand-in `open` and `xattr`
step() { printf '\n==> %s\n' "$*"; }

step "Making the sample application Demo.app"
src=$HOME/src
mkdir -p "$src/Demo.app/Contents/MacOS" "$src/Demo.app/Contents/Resources"
cp "$build/src/launcher/launcher" "$src/Demo.app/Contents/MacOS/launcher"
cp "$build/demo/velmora_demo_main" "$src/Demo.app/Contents/MacOS/main"
cp "$build/src/extractor/extractor" "$src/Demo.app/Contents/Resources/uninstall"
printf '{"mainProcess":"rust"}' > "$src/Demo.app/Contents/Resources/build.json"

tar_once() { tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 -C "$src" -cf - Demo.app; }
# The hash names the archive and the recipe; it comes from the archive without its version record.
hash=$(tar_once | sha256sum | cut -c1-16)
printf '{"identifier":"com.example.demo","channel":"stable","version":"1.0.0","hash":"%s","name":"Demo","displayName":"Demo"}' \
  "$hash" > "$src/Demo.app/Contents/Resources/version.json"
find "$src/Demo.app" | sed "s|$src/||"

step "Archiving it as $hash.tar.zst and building the installer bundle"
installer="$HOME/Downloads/Demo Installer.app"
mkdir -p "$installer/Contents/MacOS" "$installer/Contents/Resources"
tar_once | zstd -q -19 -o "$installer/Contents/Resources/$hash.tar.zst"
cp "$build/src/extractor/extractor" "$installer/Contents/MacOS/Demo Installer"
printf '{"identifier":"com.example.demo","name":"Demo","channel":"stable","hash":"%s"}' "$hash" \
  > "$installer/Contents/Resources/metadata.json"
find "$installer" | sed "s|$HOME/||"

step "Running the installer (as the user opening Demo Installer.app)"
"$installer/Contents/MacOS/Demo Installer"
sleep 0.5   # the stand-in open started the app in the background

root="$HOME/Library/Application Support/com.example.demo/stable"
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
"$installer/Contents/MacOS/launcher"

step "Uninstalling it: launcher --uninstall --quiet"
"$installer/Contents/MacOS/launcher" --uninstall --quiet
echo "exit status $?"
for p in "$installer" "$root/uninstall" "$root/.velmora-uninstall.json" "$root"; do
  if [ -e "$p" ]; then echo "still there: ${p#$HOME/}"; else echo "gone: ${p#$HOME/}"; fi
done

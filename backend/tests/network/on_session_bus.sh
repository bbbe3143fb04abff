#!/bin/sh
# Runs a test on a D-Bus session of its own, with home and runtime folders of its own, so the
# GVfs daemons and the keyring it starts see nothing of the user's and end with the session.
set -u
if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "dbus-run-session is missing (Debian package dbus-daemon): no D-Bus session for the test" >&2
  exit 1
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/hv-session-XXXXXX") || exit 1
mkdir -m 700 "$dir/run" "$dir/home"
# GVfs's FUSE folder normally goes with its daemon; a lazy unmount makes sure before removal.
trap 'umount -l "$dir/run/gvfs" 2>/dev/null; rm -rf "$dir"' EXIT
HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
  XDG_DATA_HOME="$dir/home/.local/share" XDG_CACHE_HOME="$dir/home/.cache" \
  dbus-run-session -- "$@"

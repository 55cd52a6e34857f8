#!/bin/sh
# Headless Debian chromium as the tests run it: as root it needs --no-sandbox, and the
# machine has no GPU, no network and no account to sync.
# A killed chromium leaves its singleton socket folder in $TMPDIR, and the tests kill
# theirs: each browser gets a temporary folder of its own, which a watcher outside the
# browser's process group removes once the browser has gone.
base=${TMPDIR:-/tmp}
# The socket path below it must fit the 107 bytes of a socket address.
[ ${#base} -le 46 ] || base=/tmp
tmp=$(mktemp -d "$base/chromium.XXXXXX") || exit 1
setsid sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 0.2; done; rm -rf "$2"' watcher $$ "$tmp" \
  </dev/null >/dev/null 2>&1 &
TMPDIR=$tmp exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic --disable-background-networking \
  --disable-component-update --disable-sync --disable-dev-shm-usage "$@"

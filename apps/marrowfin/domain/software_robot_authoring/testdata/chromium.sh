#!/bin/sh
# Headless Debian chromium as the tests run it: as root it needs --no-sandbox, and the
# machine has no GPU, no network and no account to sync.
exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic --disable-background-networking \
  --disable-component-update --disable-sync --disable-dev-shm-usage "$@"

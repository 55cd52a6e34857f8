#!/bin/sh
# The program asks for a visible window; the machine has no display, so the tests'
# wrapper adds the new headless mode (and, as root, --no-sandbox).
exec /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --disable-quic --disable-background-networking \
  --disable-component-update --disable-sync --disable-dev-shm-usage "$@"

#!/bin/sh
# Headless Debian chromium through the browser module's test wrapper.
exec "$(dirname "$0")/../../webautomation/testdata/chromium.sh" "$@"

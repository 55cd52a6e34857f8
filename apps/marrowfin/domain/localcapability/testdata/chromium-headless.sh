#!/bin/sh
# The tests' browser: Debian chromium through the browser module's test wrapper, always
# headless (the machine has no display, also for sessions a run asks to be visible).
exec "$(dirname "$0")/../../webautomation/testdata/chromium.sh" --headless=new "$@"

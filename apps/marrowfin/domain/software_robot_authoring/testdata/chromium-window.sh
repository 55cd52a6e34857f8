#!/bin/sh
# The program asks for a visible window; the machine has no display, so the tests'
# wrapper adds the new headless mode (the browser module's wrapper adds the rest).
exec "$(dirname "$0")/../../webautomation/testdata/chromium.sh" --headless=new "$@"

#!/bin/sh
# A browser that never writes its port file on the first profile (it hangs), and starts
# normally on the headless retry profile.
case "$*" in
  *browser-profile-headless*) exec "$(dirname "$0")/chromium.sh" "$@" ;;
  *) exec sleep 600 ;;
esac

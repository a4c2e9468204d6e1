#!/bin/sh
# Runs a window test program on a virtual X server of its own (xvfb-run), or on the session's
# display where xvfb-run is missing. Listing the tests needs no display.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
fi
exec "$@"

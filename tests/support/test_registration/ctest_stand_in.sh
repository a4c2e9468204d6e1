#!/bin/sh
# Stands in for `ctest --show-only=json-v1` in the registration check's own test: one ctest test
# runs every test of a test program, one a command known to be no test program, and one a
# program the check was not told of, which it must name.
cat <<JSON
{"kind": "ctestInfo", "version": {"major": 1, "minor": 0}, "tests": [
  {"name": "every_test", "command": ["$KESTRUM_STAND_IN_PROGRAM"]},
  {"name": "known_command", "command": ["$KESTRUM_STAND_IN_OTHER", "--help"]},
  {"name": "stranger", "command": ["/bin/true", "--gtest_filter=*"]}
]}
JSON

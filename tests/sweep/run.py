"""Runs the sweep tool's tests by name, for ctest:

    run.py MODULE.CLASS [MODULE.CLASS.TEST ...]

The exit status is 77, ctest's skip, when every test run was skipped."""

import sys

import fixture

sys.exit(fixture.main(sys.argv[1:]))

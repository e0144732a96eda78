#!/usr/bin/env python3
"""Runs one command in a private D-Bus session with an unlocked keyring (and,
with --display, a virtual X display when there is none); see harness.session.

    python3 tests/harness/run_in_session.py [--display] -- COMMAND ARGS...
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.session import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())

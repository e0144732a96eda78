"""Waiting for something to happen, with a reason: a wait that runs out says
what it waited for and the last thing it saw, so a failure reads as a finding
and not as a timeout."""
import time
import urllib.error

# Generous: the CI machine has two cores and may be busy with other builds.
WAIT = 60.0


class Failure(Exception):
    pass


# What a condition may raise while the thing it looks at is not there yet
# (a page between documents, a file not written, a window gone).
TRANSIENT = (Failure, urllib.error.URLError, OSError, KeyError, TypeError)


def shown(value, limit=2000):
    """A value for a message: its repr, or the end of it when long (the end of
    a log says most)."""
    text = repr(value)
    return text if len(text) <= limit else "…" + text[-limit:]


def until(condition, what, timeout=WAIT, interval=0.1, check=bool):
    """Calls condition() until check(value) holds and returns that value; fails
    with `what` and the last value (or error) seen once `timeout` has passed."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = condition()
            if check(last):
                return last
        except TRANSIENT as error:
            last = error
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what} (last: {shown(last)})")
        time.sleep(interval)


def holds(condition, what, duration, interval=0.5, check=bool):
    """Fails with `what` and the value seen as soon as check(condition()) is
    false (or condition() raises) within `duration` seconds: for what must
    stay so, not merely become so."""
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        try:
            value = condition()
            kept = check(value)
        except TRANSIENT as error:
            value, kept = error, False
        if not kept:
            raise Failure(f"{what} (saw: {shown(value)})")
        time.sleep(interval)

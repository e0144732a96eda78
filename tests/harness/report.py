"""The report of a run: one line per test, "ok - NAME" or "not ok - NAME"
with the reason, then a summary; the exit status says whether all passed."""


class Report:
    def __init__(self):
        self.passed = self.failed = 0

    def ok(self, name, seconds=None):
        self.passed += 1
        took = f" ({seconds:.1f}s)" if seconds is not None else ""
        print(f"ok - {name}{took}", flush=True)

    def not_ok(self, name, reason, seconds=None):
        self.failed += 1
        took = f" ({seconds:.1f}s)" if seconds is not None else ""
        print(f"not ok - {name}{took}: {reason}", flush=True)

    def summary(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 1 if self.failed else 0


def note(text):
    """A line that belongs to the test being run, indented under its result."""
    print(f"     {text}", flush=True)

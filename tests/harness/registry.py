"""The tests of a run and the passes each runs in: a test is a function
registered with @registry.test(passes=...) whose parameters name the
fixtures it needs; the runner hands over those by name."""
import inspect


class Registry:
    def __init__(self, passes, always, fixtures):
        self.passes = tuple(passes)  # every pass known, in the order runs take them
        self.always = always  # the pass every test runs in
        self.fixtures = set(fixtures)  # the names a test's parameters may take
        self.tests = []

    def test(self, fn=None, *, passes=()):
        """Registers a test; `passes` names the passes it runs in besides the one all run in."""
        def register(fn):
            unknown = set(passes) - set(self.passes)
            if unknown:
                raise ValueError(f"{fn.__name__}: unknown passes {sorted(unknown)}")
            # A misspelt fixture fails when the tests are loaded, not in the middle of a run.
            asked = set(inspect.signature(fn).parameters) - self.fixtures
            if asked:
                raise ValueError(f"{fn.__name__} asks for unknown fixtures {sorted(asked)}")
            fn.passes = set(passes) | {self.always}
            self.tests.append(fn)
            return fn
        return register(fn) if fn else register

    def selected(self, pass_name, only=""):
        """The tests of a pass, limited to names containing one of the comma-separated words of `only`."""
        words = [w for w in only.split(",") if w]
        return [fn for fn in self.tests
                if pass_name in fn.passes and (not words or any(w in fn.__name__ for w in words))]

    def listing(self):
        """One line per test: "name: pass pass ..."."""
        return [f"{fn.__name__}: " + " ".join(p for p in self.passes if p in fn.passes) for fn in self.tests]


def call_with_fixtures(fn, fixtures):
    """Calls fn with the fixtures its parameters name."""
    return fn(**{n: fixtures[n] for n in inspect.signature(fn).parameters})

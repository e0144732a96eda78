"""What the tests that drive real programs share: a virtual desktop (X or
Wayland), a private D-Bus session with an unlocked keyring, HTTPS sites on
loopback, a WebDriver client, waiting with a reason, and the report of a run.
Standard library only; the programs it starts are Debian's."""

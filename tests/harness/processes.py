"""Processes and ports on this machine: ending children, finding a program's
process tree and reading what the kernel says about it."""
import os
import socket
import subprocess


def end(process):
    """Ends a child process, forcibly when it does not go within 20 seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def listening_ports():
    """Every TCP port something listens on, on any address."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def status(pid):
    """/proc/PID/status as a dict of stripped values."""
    with open(f"/proc/{pid}/status") as f:
        return dict((k, v.strip()) for k, v in (line.split(":", 1) for line in f if ":" in line))


def environment(pid):
    """The process's environment as it was started, as NAME=value byte strings."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read().split(b"\0")


def descendants(root):
    children = {}
    for pid in pids():
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(pid)
        except (OSError, IndexError, ValueError):
            continue
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found

#!/usr/bin/env python3
"""Downloads and verifies one signed file over loopback HTTPS through the
updater (a driver built from the host library) and, side by side, with
`curl -o` followed by `minisign -V`; prints both medians, their ratio, the
updater's slowest run and its peak memory.

    bench/update-download.py [size-MiB (256)] [runs (9)]

OSTREVIN_BENCH_OTHER_DRIVER=PATH adds another build of the driver (the code
before a change, say) to the same rotation and prints its figures too.
"""
import os
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from harness.processes import end  # noqa: E402
from harness.wait import until  # noqa: E402

KEYS = ROOT / "tools" / "dev" / "dev-keys"


def quiet(*command, **kwargs):
    subprocess.run([str(part) for part in command], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(*command):
    """Runs a command to its end: (its output, wall seconds, CPU seconds,
    user and system, steadier than wall time on a busy machine)."""
    cpu, start = children_cpu(), time.monotonic()
    output = subprocess.run([str(part) for part in command], check=True, capture_output=True, text=True).stdout
    return output, time.monotonic() - start, children_cpu() - cpu


def certificates(work):
    """A test certificate authority and a certificate for 127.0.0.1."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    quiet("openssl", "req", "-x509", *ec, "-keyout", work / "ca.key", "-out", work / "ca.pem", "-days", "2",
          "-subj", "/CN=Bench CA", "-addext", "basicConstraints=critical,CA:TRUE")
    quiet("openssl", "req", *ec, "-keyout", work / "server.key", "-out", work / "server.csr", "-subj", "/CN=127.0.0.1")
    (work / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    quiet("openssl", "x509", "-req", "-in", work / "server.csr", "-CA", work / "ca.pem", "-CAkey", work / "ca.key",
          "-CAcreateserial", "-days", "2", "-out", work / "server.pem", "-extfile", work / "ext")


def main():
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    other = os.environ.get("OSTREVIN_BENCH_OTHER_DRIVER", "")
    build = ROOT / os.environ.get("OSTREVIN_BUILD_DIR", "build")
    if not build.is_dir():
        quiet(ROOT / "tools" / "dev" / "build.sh")
    quiet("cmake", "--build", build, "--target", "ov_update_bench", "-j2")
    driver = build / "bench" / "ov_update_bench"

    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        certificates(work)
        update = work / "update.bin"
        with open(update, "wb") as out:
            for _ in range(size_mib):
                out.write(os.urandom(1024 * 1024))
        signature = work / "update.bin.minisig"
        quiet("minisign", "-S", "-s", KEYS / "updater.key", "-m", update, "-x", signature,
              "-t", "timestamp:0\tversion:0.2.0")

        # The driver serves the file until its standard input closes.
        server = subprocess.Popen([driver, "serve", work / "server.pem", work / "server.key", update, work / "port"],
                                  stdin=subprocess.PIPE)
        try:
            until(lambda: (work / "port").read_text().strip(), "the benchmark server", timeout=60)
            url = f"https://127.0.0.1:{(work / 'port').read_text().strip()}/update.bin"
            fetch = ["fetch", url, signature, KEYS / "updater.pub", work / "ca.pem", "0.2.0"]
            reference = work / "reference.bin"

            def curl_and_minisign():
                _, wall_get, cpu_get = timed("curl", "-s", "--fail", "--cacert", work / "ca.pem", "-o", reference, url)
                _, wall_check, cpu_check = timed("minisign", "-V", "-q", "-p", KEYS / "updater.pub",
                                                 "-m", reference, "-x", signature)
                reference.unlink()
                return wall_get + wall_check, cpu_get + cpu_check

            def peak_kib(line):
                found = re.search(r"peak_rss_kib=(\d+)", line)
                return int(found.group(1)) if found else 0

            figures = {name: {"wall": [], "cpu": [], "peak": []} for name in ("updater", "reference", "other")}
            for run in range(1, runs + 1):
                if other:
                    line, wall, _ = timed(other, *fetch)
                    figures["other"]["wall"].append(wall)
                    figures["other"]["peak"].append(peak_kib(line))
                    figures["other"]["cpu"].append(timed(other, *fetch)[2])
                line, wall, _ = timed(driver, *fetch)
                figures["updater"]["wall"].append(wall)
                figures["updater"]["peak"].append(peak_kib(line))
                figures["reference"]["wall"].append(curl_and_minisign()[0])
                figures["updater"]["cpu"].append(timed(driver, *fetch)[2])
                figures["reference"]["cpu"].append(curl_and_minisign()[1])
                print(f"run {run}: updater {wall:.3f} s, curl+minisign {figures['reference']['wall'][-1]:.3f} s, "
                      f"updater peak {figures['updater']['peak'][-1] // 1024} MiB", flush=True)
        finally:
            server.stdin.close()
            end(server)

    updater, reference = figures["updater"], figures["reference"]
    u, r = statistics.median(updater["wall"]), statistics.median(reference["wall"])
    uc, rc = statistics.median(updater["cpu"]), statistics.median(reference["cpu"])
    slowest = max(updater["wall"])
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"file: {size_mib} MiB, {runs} runs, load average now: {load}")
    print(f"updater download+verify median:   {u:.3f} s")
    print(f"curl -o + minisign -V median:     {r:.3f} s")
    print(f"ratio updater / reference:        {u / r:.3f} (target <= 1.05)")
    print(f"CPU seconds (user+sys) medians:   updater {uc:.3f}, curl+minisign {rc:.3f}, ratio {uc / rc:.3f} "
          f"(target <= 1.10)")
    print(f"updater slowest run:              {slowest:.3f} s, {slowest / u:.3f} x its median (target <= 1.3)")
    print(f"updater peak memory:              {max(updater['peak']) // 1024} MiB (target <= 32 MiB)")
    if other:
        o = figures["other"]
        print(f"other driver ({other}):")
        print(f"  median {statistics.median(o['wall']):.3f} s (ratio {statistics.median(o['wall']) / r:.3f}), "
              f"slowest {max(o['wall']):.3f} s, CPU median {statistics.median(o['cpu']):.3f} s, "
              f"peak {max(o['peak']) // 1024} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

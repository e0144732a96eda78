#!/usr/bin/env python3
"""Runs one libFuzzer target for a while from its seed corpus, so that an
input that crashes it fails the run.

    fuzz/run.py FUZZER_BINARY SECONDS

The target is the binary's name without "fuzz_" (build-fuzz/fuzz/fuzz_url:
url); its seeds, fuzz/corpus/<target>/, are read but never written. What a run
finds goes to a temporary folder and is dropped; a crashing input is kept in
fuzz-out/<target>/ for the developer. Only the end of libFuzzer's report is
shown on success, all of it on failure.
"""
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main(argv):
    if len(argv) != 3 or not argv[2].isdigit():
        print("usage: fuzz/run.py FUZZER_BINARY SECONDS", file=sys.stderr)
        return 2
    binary, seconds = pathlib.Path(argv[1]), argv[2]
    if not binary.is_file():
        print(f"fuzz: no fuzzer at {binary} (the fuzz preset builds it)", file=sys.stderr)
        return 1
    target = binary.name.removeprefix("fuzz_")
    crashes = ROOT / "fuzz-out" / target
    crashes.mkdir(parents=True, exist_ok=True)
    seeds = ROOT / "fuzz" / "corpus" / target
    with tempfile.TemporaryDirectory(prefix=f"ostrevin-fuzz-{target}-") as corpus:
        command = [str(binary), f"-max_total_time={seconds}", "-print_final_stats=1",
                   f"-artifact_prefix={crashes}/", "-timeout=30", "-rss_limit_mb=2048", corpus]
        if seeds.is_dir():
            command.append(str(seeds))
        print(f"fuzz: {target} for {seconds}s", flush=True)
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
    lines = result.stdout.splitlines()
    if result.returncode == 0:
        print("\n".join(l for l in lines if l.startswith(("Done ", "stat::number_of_executed_units"))))
        return 0
    print("\n".join(lines[-60:]))
    print(f"fuzz: {target} FAILED (status {result.returncode}); the input is kept in {crashes}/")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Checks the output samples in the docs against real runs.

A sample in one of the docs' Markdown files is the fenced block right after a line
`<!-- sample: <name> -->`; the test that makes <name> writes its real output to <name>.txt in the
samples folder. What changes from run to run (sizes, digests, times, log stamps, the user's name,
the version) is masked on both sides before they are compared. Names given on the command line
that the folder lacks fail: their test did not run.

Usage: check-doc-samples.py <samples folder> <docs folder> <name>...
Exit code 0 when every named sample matches, 1 with a diff of each that drifted.
"""
import difflib
import pathlib
import re
import sys

MASKS = [
    (re.compile(r"\b\d+ bytes\b"), "N bytes"),
    (re.compile(r"\b0x[0-9a-f]{64}\b"), "0xDIGEST"),
    (re.compile(r"\b[0-9a-f]{64}\b"), "DIGEST"),
    (re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"), "TIME UTC"),
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"), "TIME"),
    # A log line's level, thread, instance and milliseconds.
    (re.compile(r"^(\s*)[A-Z]:0x[0-9a-f]+: *\d+:\d+:"), r"\1LOG:"),
    (re.compile(r"closed on: .*$"), "closed on: DATE"),
    (re.compile(r"\\users\\[^\\]+\\", re.IGNORECASE), r"\\users\\USER\\"),
    (re.compile(r"\b\d+\.\d+\.\d+\.\d+\b"), "VERSION"),
    (re.compile(r'("size_bytes": )\d+'), r"\1N"),
    # A render's speed.
    (re.compile(r"in \d+\.\d+ s: \d+\.\dx real time"), "in T s: Rx real time"),
    (re.compile(r'("wall_seconds": )[0-9.e+-]+'), r"\1T"),
    # The build tree's test PKI and a test's scratch data folder.
    (re.compile(r"\S*/test-pki/"), "BUILD/test-pki/"),
    (re.compile(r"\S*/data/Velmora Sonics, Inc/"), "DATA/Velmora Sonics, Inc/"),
]


def masked(lines):
    out = []
    for line in lines:
        line = line.rstrip("\r\n")
        for pattern, replacement in MASKS:
            line = pattern.sub(replacement, line)
        out.append(line)
    return out


def sample_in(markdown, name):
    lines = markdown.splitlines()
    marker = f"<!-- sample: {name} -->"
    for index, line in enumerate(lines):
        if line.strip() != marker:
            continue
        fence = index + 1
        while fence < len(lines) and not lines[fence].startswith("```"):
            fence += 1
        end = fence + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        return lines[fence + 1 : end]
    return None


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    folder = pathlib.Path(argv[1])
    docs = {path: path.read_text(encoding="utf-8") for path in sorted(pathlib.Path(argv[2]).glob("*.md"))}
    failed = False
    for name in argv[3:]:
        found = [(path, sample_in(text, name)) for path, text in docs.items()]
        found = [(path, sample) for path, sample in found if sample is not None]
        real_file = folder / f"{name}.txt"
        if len(found) != 1:
            print(f"{argv[2]}: {len(found)} samples '{name}', expected one")
            failed = True
            continue
        doc, documented = found[0]
        if not real_file.exists():
            print(f"{real_file}: missing: the test that writes it did not run")
            failed = True
            continue
        real = real_file.read_text(encoding="utf-8").splitlines()
        diff = list(
            difflib.unified_diff(
                masked(documented), masked(real), f"{doc} ({name})", str(real_file), lineterm=""
            )
        )
        if diff:
            print("\n".join(diff))
            print(f"{doc}: sample '{name}' drifted from the real output; replace it with {real_file}")
            failed = True
        else:
            print(f"{doc}: sample '{name}' matches {real_file}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

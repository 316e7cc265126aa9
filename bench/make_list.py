#!/usr/bin/env python3
"""Writes a realistic files.bbs list of N entries, the same for the same seed.

usage: make_list.py N OUTPUT [SEED] [--plain]

--plain: no continuation lines and no '-' in names, so that a list in 8.3
order is in byte order of its first field too (what sort -c can check).
"""
import random
import sys

NAME_BYTES = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"
EXTENSIONS = ["ZIP", "ZIP", "ZIP", "ARJ", "LZH", "EXE", "TXT", "DOC", "GIF", "RAR", "ARC", "COM"]
WORDS = ("shareware utility for DOS and OS/2 with source code fast small update registered "
         "version fixes bugs adds support terminal modem protocol game graphics editor "
         "archive viewer driver menu door BBS mailer nodelist").split()
HIGH_WORDS = ["\xe4nderung", "caf\xe9", "\x8e\x84\xae\xaa\xe3\xac\xa5\xad\xe2", "\xb0\xb1\xb2\xdb"]


def make_name(rng, name_bytes=NAME_BYTES):
    base = "".join(rng.choice(name_bytes) for _ in range(rng.randint(3, 8)))
    if rng.random() < 0.08:
        return base
    return base + "." + rng.choice(EXTENSIONS)


def description(rng):
    words = [rng.choice(HIGH_WORDS) if rng.random() < 0.05 else rng.choice(WORDS)
             for _ in range(rng.randint(3, 9))]
    return " ".join(words)


def main():
    plain = "--plain" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--plain"]
    count = int(args[0])
    rng = random.Random(int(args[2]) if len(args) > 2 else 1)
    lines = []
    for _ in range(count):
        name = make_name(rng, NAME_BYTES.replace("-", "") if plain else NAME_BYTES)
        lines.append(name.ljust(13) + " " + description(rng))
        if not plain and rng.random() < 0.15:
            for _ in range(rng.randint(1, 3)):
                lines.append(" " * 31 + "| " + description(rng))
    with open(args[1], "wb") as out:
        out.write(("\r\n".join(lines) + "\r\n").encode("latin-1"))


if __name__ == "__main__":
    main()

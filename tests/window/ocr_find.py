#!/usr/bin/env python3
"""Finds a phrase in tesseract's TSV output of a screenshot read at 200 %.

usage: ocr_find.py PHRASE [NTH [XMIN XMAX]] < tsv

Prints "x y", the centre of the NTH (from 0) place where the words of the
phrase follow each other on one line, between XMIN and XMAX when given, in
window points; prints nothing when the phrase is not there. Words are compared by their letters and digits only, in any case,
so "Export…" matches "Export..." and a middle dot read as "-" is skipped.
"""
import re
import sys


def norm(word):
    return re.sub(r"[^0-9a-z]", "", word.lower())


def main():
    phrase = [w for w in (norm(p) for p in sys.argv[1].split()) if w]
    nth = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    xmin, xmax = (float(sys.argv[3]), float(sys.argv[4])) if len(sys.argv) > 4 else (0.0, 1e9)
    lines = {}
    for row in sys.stdin.read().splitlines()[1:]:
        cols = row.split("\t")
        if len(cols) < 12 or cols[0] != "5":
            continue
        word = norm(cols[11])
        if not word:
            continue
        key = (int(cols[2]), int(cols[3]), int(cols[4]))
        left, top, width, height = (int(c) for c in cols[6:10])
        lines.setdefault(key, []).append((word, left, top, width, height))
    found = []
    for key in sorted(lines, key=lambda k: (min(w[2] for w in lines[k]), k)):
        words = lines[key]
        for i in range(len(words) - len(phrase) + 1):
            if all(words[i + j][0] == phrase[j] for j in range(len(phrase))):
                first, last = words[i], words[i + len(phrase) - 1]
                x = (first[1] + last[1] + last[3]) / 2
                y = (min(w[2] for w in words[i:i + len(phrase)]) + max(w[2] + w[4] for w in words[i:i + len(phrase)])) / 2
                if xmin <= x / 2 <= xmax:
                    found.append((x / 2, y / 2))
    if nth < len(found):
        print("%d %d" % found[nth])


if __name__ == "__main__":
    main()

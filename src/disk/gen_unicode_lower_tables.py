#!/usr/bin/env python3
# Writes unicode_lower_tables.inc from this Python's Unicode database.
# Cased and Case_Ignorable are read off str.lower()'s own final-sigma rule.
import pathlib
import unicodedata

SIGMA = "\u03a3"


def lower_runs():
    pairs = [(c, ord(chr(c).lower()) - c) for c in range(0x110000)
             if not 0xD800 <= c <= 0xDFFF and len(chr(c).lower()) == 1 and chr(c).lower() != chr(c)]
    runs, i = [], 0
    while i < len(pairs):
        c, d = pairs[i]
        best = (1, 1)
        for stride in (1, 2):
            n = 1
            while i + n < len(pairs) and pairs[i + n] == (c + stride * n, d):
                n += 1
            if n > best[0]:
                best = (n, stride)
        runs.append((c, best[0], d, best[1]))
        i += best[0]
    return runs


def ranges(pred):
    out, start = [], None
    for c in range(0x110001):
        ok = c <= 0x10FFFF and not 0xD800 <= c <= 0xDFFF and pred(chr(c))
        if ok and start is None:
            start = c
        elif not ok and start is not None:
            out.append((start, c - 1))
            start = None
    return out


def emit(items, fmt, per):
    return "".join("    " + " ".join(fmt(x) for x in items[k:k + per]) + "\n"
                   for k in range(0, len(items), per))


def main():
    cased = ranges(lambda ch: (ch + SIGMA).lower()[-1] == "\u03c2")
    ignorable = ranges(lambda ch: (ch + SIGMA).lower()[-1] != "\u03c2"
                       and ("A" + ch + SIGMA).lower()[-1] == "\u03c2")
    text = (
        f"// Generated from the Unicode {unicodedata.unidata_version} character data: lower-case mappings, and the\n"
        "// Cased and Case_Ignorable characters that decide the final form of sigma.\n"
        "// Regenerate rather than edit.\n\n"
        "// {first, count, delta, stride}: first + k*stride maps to itself + delta.\n"
        "constexpr LowerRun LOWER_RUNS[] = {\n"
        + emit(lower_runs(), lambda r: "{0x%X, %d, %d, %d}," % r, 4)
        + "};\n\nconstexpr CodeRange CASED[] = {\n"
        + emit(cased, lambda r: "{0x%X, 0x%X}," % r, 6)
        + "};\n\n// Case_Ignorable characters that are not Cased.\nconstexpr CodeRange CASE_IGNORABLE[] = {\n"
        + emit(ignorable, lambda r: "{0x%X, 0x%X}," % r, 6)
        + "};\n")
    (pathlib.Path(__file__).parent / "unicode_lower_tables.inc").write_text(text)


if __name__ == "__main__":
    main()

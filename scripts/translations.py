#!/usr/bin/env python3
"""The desktop program's catalogs.

  scripts/translations.py update   remakes po/fendrel.pot from the texts the code
                                   marks with _() and merges it into every po/LANG.po
  scripts/translations.py check    fails when a text of the code is not marked, when
                                   po/fendrel.pot is stale, or when a po/LANG.po lacks
                                   a translation (run by ctest as po_catalogs)

The texts in the code are Chinese and are the message ids; a language is one
po/LANG.po file.
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PO = os.path.join(ROOT, "po")
POT = os.path.join(PO, "fendrel.pot")
SOURCES = ["gui"]

FIX = """To fix it:
  1. scripts/translations.py update      (or: cmake --build build --target update-po)
     remakes po/fendrel.pot and merges it into po/*.po;
  2. in po/en.po (and every other po/LANG.po) give each new entry its msgstr,
     and where msgmerge marked an entry "#, fuzzy", check it and delete the mark;
  3. commit po/fendrel.pot and po/*.po with the code."""


def source_files():
    files = []
    for folder in SOURCES:
        for base, _, names in os.walk(os.path.join(ROOT, folder)):
            files += [os.path.join(base, n) for n in names if n.endswith((".cpp", ".h"))]
    return sorted(os.path.relpath(f, ROOT) for f in files)


def extract(out):
    subprocess.run(
        ["xgettext", "--from-code=UTF-8", "--language=C++", "--keyword=_",
         "--keyword=wxTRANSLATE", "--keyword=wxPLURAL:1,2", "--add-comments=TRANSLATORS:",
         "--add-location=file", "--package-name=Fendrel",
         "--msgid-bugs-address=feedback@fendrel.org",
         "--copyright-holder=The Fendrel developers", "-o", out] + source_files(),
        cwd=ROOT, check=True)
    # The date alone would make every run a change.
    with open(out, encoding="utf-8") as f:
        lines = [l for l in f if not l.startswith('"POT-Creation-Date:')]
    with open(out, "w", encoding="utf-8") as f:
        f.writelines(lines)


def languages():
    return sorted(n[:-3] for n in os.listdir(PO) if n.endswith(".po"))


def update():
    extract(POT)
    for lang in languages():
        subprocess.run(["msgmerge", "--quiet", "--update", "--backup=none", "--previous",
                        "--add-location=file", os.path.join(PO, lang + ".po"), POT], check=True)
    print("po/fendrel.pot remade; now give every new or fuzzy entry of po/*.po its translation.")


def msgids(pot):
    """The message ids of a catalog, as escaped in its text."""
    ids, current, in_id = [], None, False
    with open(pot, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("msgid "):
                current, in_id = line[len("msgid "):][1:-1], True
            elif line.startswith('"') and in_id:
                current += line[1:-1]
            else:
                if in_id and current:
                    ids.append(current)
                in_id = False
    if in_id and current:
        ids.append(current)
    return ids


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def unmarked_texts(ids):
    """Non-ASCII string literals of the code that no message id contains."""
    found = []
    for path in source_files():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        # Comments say nothing to the user; strings keep their slashes.
        code = re.sub(r'//[^\n]*|/\*.*?\*/|("(?:[^"\\\n]|\\.)*")',
                      lambda m: m.group(1) or re.sub(r"[^\n]", " ", m.group(0)), text,
                      flags=re.S)
        for m in LITERAL.finditer(code):
            literal = m.group(1)
            if all(ord(c) < 128 for c in literal):
                continue
            if not any(literal in i for i in ids):
                line = code.count("\n", 0, m.start()) + 1
                found.append('%s:%d: "%s"' % (path, line, literal))
    return found


def check():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        fresh = os.path.join(tmp, "fendrel.pot")
        extract(fresh)
        ids = msgids(fresh)

        unmarked = unmarked_texts(ids)
        if unmarked:
            failures.append("Texts shown to the user but not marked for translation; wrap each "
                            'in _(L"...") (a text in a table: translate it where it is used):\n  '
                            + "\n  ".join(unmarked))

        with open(fresh, encoding="utf-8") as f, open(POT, encoding="utf-8") as g:
            if f.read() != g.read():
                failures.append("po/fendrel.pot does not match the texts of the code.")

        for lang in languages():
            po = os.path.join(PO, lang + ".po")
            cmp = subprocess.run(["msgcmp", po, fresh], capture_output=True, text=True)
            if cmp.returncode != 0:
                failures.append("po/%s.po lacks translations:\n%s" % (lang, cmp.stderr.strip()))
            fmt = subprocess.run(["msgfmt", "--check", "--statistics", "-o", os.devnull, po],
                                 capture_output=True, text=True)
            if fmt.returncode != 0 or "untranslated" in fmt.stderr or "fuzzy" in fmt.stderr:
                failures.append("po/%s.po: %s" % (lang, fmt.stderr.strip()))
        if "en" not in languages():
            failures.append("po/en.po is missing.")

    if failures:
        print("\n\n".join(failures) + "\n\n" + FIX, file=sys.stderr)
        return 1
    print("catalogs complete: " + ", ".join(languages()))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("update", "check"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(update() if sys.argv[1] == "update" else check())

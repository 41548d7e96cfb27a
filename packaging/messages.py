#!/usr/bin/env python3
"""The table of romwrite's messages (messages.txt beside this file), written out for each place an
operator reads it: a Markdown table for README.md, the man page's DIAGNOSTICS section, and plain
text for the Windows README.txt.

  messages.py            writes the table into README.md and packaging/romwrite.1 between their
                         markers (scripts/messages)
  messages.py --check    changes nothing; fails when either does not hold what it would write
  messages.py --text     prints the plain text (the Windows build's README.txt)
"""
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TABLE = HERE / "messages.txt"
MARKER = "packaging/messages.txt by scripts/messages"


def fail(text):
    sys.exit(f"messages: {text}")


def read_rows():
    """Each row as a dict: screen (a list of lines), means, do, on."""
    rows, row, field = [], None, None
    for line in TABLE.read_text(encoding="utf-8").split("\n") + [""]:
        if line.startswith("#"):
            continue
        if line == "":
            if row:
                rows.append(row)
            row, field = None, None
            continue
        start = re.match(r"(screen|means|do|on): ?(.*)$", line)
        more = re.match(r"[ \t]+(.*)$", line)
        if start:
            field, value = start.groups()
            row = row or {"screen": [], "means": "", "do": "", "on": ""}
            if field == "screen":
                row["screen"].append(value)
            else:
                row[field] = value
        elif re.match(r"(plain|hidapi): ", line):
            field = None  # texts the test takes as known; not part of the table
        elif more and field:
            if field == "screen":
                row["screen"][-1] += " " + more.group(1).strip()
            else:
                row[field] += " " + more.group(1).strip()
        else:
            fail(f"{TABLE}: cannot read the line '{line}'")
    for row in rows:
        if not row["screen"] or not row["means"] or not row["do"]:
            fail(f"{TABLE}: the row '{row['screen'][0]}' needs screen, means and do")
        if row["on"] not in ("", "linux", "windows"):
            fail(f"{TABLE}: 'on: {row['on']}' is neither linux nor windows")
    return rows


def width(text):
    return len(text.encode("utf-8"))


def markdown(rows):
    """`code` stays as it is; a bar would end the table's cell."""
    def cell(text):
        return text.replace("|", "\\|")

    out = "| on the screen | what it means | what to do |\n|---|---|---|\n"
    for row in rows:
        shown = "<br>".join(f"`{cell(line.strip())}`" for line in row["screen"])
        shown += {"linux": " (Linux)", "windows": " (Windows)"}.get(row["on"], "")
        out += f"| {shown} | {cell(row['means'])} | {cell(row['do'])} |\n"
    return out


def roff(text):
    """A backslash is written \\e, a minus \\-; `code` is set in bold; a line must not start with
    a dot or an apostrophe, which would make it a request."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    text = text.replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text)


def man(rows):
    out = ".nh\n"  # the screen's words are shown whole, never broken with a hyphen
    for row in rows:
        if row["on"] == "windows":
            continue
        out += ".PP\n"
        for line in row["screen"]:
            if width(line) > 70:
                # Too long for one line of the page: filled, so that it breaks between words.
                out += f"\\fB{roff(line).strip()}\\fR\n.br\n"
            else:
                out += f".nf\n\\fB{roff(line)}\\fR\n.fi\n"
        out += f".RS 4\n{roff(row['means'])}\n.PP\n\\fIWhat to do:\\fR {roff(row['do'])}\n.RE\n"
    return out + ".hy\n"


def wrap(text, first, indent, columns=96):
    """Lines of at most `columns`: the first starts with `first`, the others with `indent`. Blanks
    inside a line that fits are kept, so that aligned columns stay."""
    if width(first + text) <= columns:
        return first + text + "\n"
    lines, line = [], first
    for word in filter(None, text.split(" ")):
        if line == first:
            line += word
        elif width(line + " " + word) > columns:
            lines.append(line)
            line = indent + word
        else:
            line += " " + word
    return "\n".join(lines + [line]) + "\n"


def plain(rows):
    out = ""
    for row in rows:
        if row["on"] == "linux":
            continue
        out += "".join(wrap(line, "", "  ") for line in row["screen"])
        out += wrap(row["means"].replace("`", ""), "    ", "    ")
        out += wrap("What to do: " + row["do"].replace("`", ""), "    ", "    ") + "\n"
    return out.rstrip("\n") + "\n"


def place(path, begin, end, content, check):
    """Puts `content` between the lines `begin` and `end` of `path`, or with `check` says whether
    it is there. Returns what is wrong, or nothing."""
    text = path.read_text(encoding="utf-8")
    start, stop = text.find(begin + "\n"), text.find(end + "\n")
    if start < 0 or stop < start:
        return f"{path} lacks the lines '{begin}' and '{end}' around the messages"
    wanted = text[: start + len(begin) + 1] + content + text[stop:]
    if wanted == text:
        return None
    if check:
        return f"{path}: the messages differ from packaging/messages.txt; run scripts/messages"
    path.write_text(wanted, encoding="utf-8")
    print(f"messages: wrote {path}")
    return None


def main(args):
    rows = read_rows()
    if args == ["--text"]:
        sys.stdout.write(plain(rows))
        return
    if args not in ([], ["--check"]):
        fail("usage: messages.py [--check | --text]")
    check = args == ["--check"]
    root = HERE.parent
    problems = [
        place(root / "README.md", f"<!-- The table below is made from {MARKER}: edit it there. -->",
              "<!-- End of the table made from packaging/messages.txt. -->", markdown(rows), check),
        place(root / "packaging/romwrite.1",
              f'.\\" The messages below are made from {MARKER}: edit them there.',
              '.\\" End of the messages made from packaging/messages.txt.', man(rows), check),
    ]
    problems = [p for p in problems if p]
    if problems:
        fail("\n".join(problems))
    if check:
        print("messages: README.md and packaging/romwrite.1 hold the table of packaging/messages.txt")


if __name__ == "__main__":
    main(sys.argv[1:])

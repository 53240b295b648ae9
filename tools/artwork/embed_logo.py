#!/usr/bin/python3
"""Copies tools/artwork/logo.png into the page: the three inline data
addresses of ui/index.html and ui/logo_b64.txt, all the same Base64 text.

The page carries the logo inline rather than as a file because the window
serves exactly four page files; keeping one source PNG and regenerating the
copies from it is what stops them from drifting apart.
"""

import base64
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LOGO = os.path.join(HERE, "logo.png")
INDEX = os.path.join(ROOT, "ui", "index.html")
B64 = os.path.join(ROOT, "ui", "logo_b64.txt")

DATA_URL = re.compile(r"data:image/png;base64,[A-Za-z0-9+/=]*")
EXPECTED = 3  # sign-in view, folder-setup view, control-panel header


def main():
    with open(LOGO, "rb") as f:
        text = base64.b64encode(f.read()).decode("ascii")

    with open(INDEX, encoding="utf-8") as f:
        html = f.read()
    found = len(DATA_URL.findall(html))
    if found != EXPECTED:
        sys.exit(f"{INDEX}: expected {EXPECTED} inline logos, found {found}")
    html = DATA_URL.sub(lambda _: "data:image/png;base64," + text, html)

    # newline="" keeps the page's own line ends; the Base64 file has none.
    with open(INDEX, "w", encoding="utf-8", newline="") as f:
        f.write(html)
    with open(B64, "w", encoding="ascii", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the application icon (icons/icon.png): a 512 x 512 8-bit RGBA PNG.

The product's mark as the pages' logo shows it (tools/make_logo.py draws both
from the same shapes), so the launcher, the tray, the windows, the About dialog
and the pages show one brand. The build makes the smaller sizes of the icon
theme from this file. Run it again only to change the icon; its output is the
same on every run.
"""
import sys

from make_logo import SIZE, draw, pixel


def main(path):
    draw(path, SIZE, pixel)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icons/icon.png")

"""Judges a screenshot of the panel from the outside.

    screen_check.py PNG X Y W H     the region (root coordinates) shows a drawn page: many
                                    colours, little white, not dark all over; prints the figures

A web view whose page is gone is one flat colour (white when WebKit lost its web process,
the window's background before it embeds); the panel is dark with many shades.
"""
import subprocess
import sys


def figures(png, x, y, w, h):
    region = f"{w}x{h}+{x}+{y}"
    colours = int(subprocess.check_output(["convert", png, "-crop", region, "+repage", "-format", "%k", "info:"]))
    white = float(subprocess.check_output(
        ["convert", png, "-crop", region, "+repage", "-fuzz", "4%", "-fill", "black", "+opaque", "white",
         "-fill", "white", "-opaque", "white", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"]))
    mean = float(subprocess.check_output(
        ["convert", png, "-crop", region, "+repage", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"]))
    return colours, white, mean


def main():
    png, *numbers = sys.argv[1:]
    x, y, w, h = (int(n) for n in numbers)
    colours, white, mean = figures(png, x, y, w, h)
    print(f"{colours} colours, {white:.1%} white, mean brightness {mean:.3f}")
    return 0 if colours >= 400 and white < 0.2 and mean > 0.03 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders the icon's PNG sizes from its SVG (run after editing the SVG; the PNGs are kept
# in the tree so that a build needs no renderer).
set -euo pipefail
cd "$(dirname "$0")/../packaging/icons"
bash ../../scripts/deps.sh imagemagick
for size in 48 128; do
    convert -background none org.example.brontel.svg -resize "${size}x${size}" -strip \
        "PNG32:org.example.brontel-$size.png"
done

#!/usr/bin/env bash
# Plain mutter headless (no gnome-shell: GNOME's screenshot portal has nothing to take its
# pictures with) on the GNOME rig's buses and portal stack: the commands of gnome.sh, with
# DIR defaulting to build/mutter. See the header of tests/rig/gnome.sh.
ZOLT_RIG_SHELL=mutter exec bash "$(dirname "${BASH_SOURCE[0]}")/gnome.sh" "$@"

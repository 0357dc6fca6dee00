#!/bin/sh
# Formats the man page with groff at every warning level, the man macros'
# style checks on; any message fails. Exits 77 (a skip) without groff.
command -v groff > /dev/null || { echo "groff is missing (Debian package groff-base)"; exit 77; }
messages=$(groff -man -ww -z -rCHECKSTYLE=3 "$1" 2>&1)
[ -z "$messages" ] || { printf '%s\n' "$messages"; exit 1; }

#!/usr/bin/env bash
# `pip install .` as a new user would: from a fresh clone of HEAD into a fresh venv, for each
# Python 3.11, 3.12 and 3.13 found (on PATH or under pyenv), then tests/install_smoke.py.
# Python 3.12 and 3.13 share one abi3 wheel, which the second of them finds in pip's cache.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/taskmill-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q . "$work/src"

found=0
for v in 3.11 3.12 3.13; do
  py=$(command -v "python$v" || ls -d "$HOME"/.pyenv/versions/"$v".*/bin/python 2>/dev/null | tail -n 1 || true)
  if [ -z "$py" ] || ! "$py" -c 'import sys' 2>/dev/null; then
    echo "== Python $v: not found, skipped"
    continue
  fi
  found=$((found + 1))
  echo "== Python $v ($py): pip install . into a fresh venv"
  "$py" -m venv "$work/venv$v"
  start=$(date +%s)
  "$work/venv$v/bin/python" -m pip install -q "$work/src" >"$work/pip$v.log" 2>&1 ||
    { tail -n 30 "$work/pip$v.log"; exit 1; }
  echo "   installed in $(( $(date +%s) - start )) s: $(ls "$work/venv$v"/lib/python*/site-packages | grep -E '^_taskmill' | tr '\n' ' ')"
  (cd "$work" && env -u PYTHONPATH "$work/venv$v/bin/python" "$work/src/tests/install_smoke.py")
done
((found)) || { echo "no Python 3.11 to 3.13 found"; exit 1; }

#!/usr/bin/env bash
# `pip install .` as a new user would: from a fresh clone of HEAD into a fresh venv, for each
# Python 3.11, 3.12 and 3.13 found (on PATH or under pyenv), then tests/install_smoke.py.
# INSTALL_CHECK_PYTHONS="3.12" limits the run to the versions named.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/taskmill-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q . "$work/src"

# The first interpreter of version $1 that runs: on PATH, else pyenv's own. A pyenv shim is
# on PATH for every installed version but fails for one that is not activated.
find_python() {
  local candidate
  for candidate in $(command -v "python$1") \
    $(ls -d "$HOME"/.pyenv/versions/"$1".*/bin/python 2>/dev/null | sort -V | tail -n 1); do
    if "$candidate" -c 'import sys' >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
}

for v in ${INSTALL_CHECK_PYTHONS:-3.11 3.12 3.13}; do
  py=$(find_python "$v")
  if [ -z "$py" ]; then
    # A missing version fails the check rather than passing it unseen.
    echo "== Python $v: not found (INSTALL_CHECK_PYTHONS names the versions to check)"
    exit 1
  fi
  echo "== Python $v ($py): pip install . into a fresh venv"
  "$py" -m venv "$work/venv$v"
  start=$(date +%s)
  "$work/venv$v/bin/python" -m pip install -q "$work/src" >"$work/pip$v.log" 2>&1 ||
    { tail -n 30 "$work/pip$v.log"; exit 1; }
  echo "   installed in $(( $(date +%s) - start )) s: $(ls "$work/venv$v"/lib/python*/site-packages | grep -E '^_taskmill' | tr '\n' ' ')"
  (cd "$work" && env -u PYTHONPATH "$work/venv$v/bin/python" "$work/src/tests/install_smoke.py")
done

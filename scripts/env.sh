# Sourced by the scripts: the interpreters the modules are built for and their venvs.
# PY312 and PY313 are the newest 3.12.x and 3.13.x that pyenv has, else Debian's
# python3.12 and python3.13; either may be set from outside.
PYENV_ROOT="${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}"

newest_python() {  # newest_python 3.12 -> path of the interpreter, or nothing
  local minor="$1" found
  found=$(find "$PYENV_ROOT/versions" -mindepth 1 -maxdepth 1 -regex ".*/${minor//./\\.}\.[0-9]+" \
            -printf '%f\n' 2>/dev/null | sort -V | tail -n 1)
  if [[ -n "$found" && -x "$PYENV_ROOT/versions/$found/bin/python$minor" ]]; then
    echo "$PYENV_ROOT/versions/$found/bin/python$minor"
  elif [[ -x "/usr/bin/python$minor" ]]; then
    echo "/usr/bin/python$minor"
  fi
}

PY312="${PY312:-$(newest_python 3.12)}"
PY313="${PY313:-$(newest_python 3.13)}"

# venv_python 3.12 -> the python of that interpreter's test venv (made by scripts/setup.sh)
venv_python() { echo "$PWD/build/venv/py$1/bin/python"; }

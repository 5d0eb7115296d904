# shellcheck shell=bash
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

# ensure_venv PYTHON VENV REQUIREMENTS: makes VENV from PYTHON with REQUIREMENTS installed,
# again whenever the requirements file or the interpreter changed.
ensure_venv() {
  local python="$1" venv="$2" requirements="$3" stamp="$2/.requirements" want
  want="$("$python" -VV | tr '\n' ' ') $(sha256sum "$requirements" | cut -d' ' -f1)"
  [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]] && return 0
  echo "making $venv from $requirements"
  rm -rf "$venv"
  mkdir -p "$(dirname "$venv")"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements" \
    >"$venv.pip.log" 2>&1 || { cat "$venv.pip.log"; return 1; }
  echo "$want" >"$stamp"
}

# workers -> how many parallel workers a stage starts: the CPUs this process may run on (its
# affinity, as taskset or a CI runner's cgroup cpuset sets it), never the machine's count;
# SORVANE_WORKERS, where set, wins. (nproc counts the allowed CPUs, but reads OMP_NUM_THREADS
# and OMP_THREAD_LIMIT first: those are for OpenMP programs, not for this.)
workers() {
  if [[ -n "${SORVANE_WORKERS:-}" ]]; then
    echo "$SORVANE_WORKERS"
  else
    env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc
  fi
}

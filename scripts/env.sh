# Sourced by the scripts: the interpreters the modules are built for.
PYENV_ROOT="${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}"
PY312="${PY312:-$PYENV_ROOT/versions/3.12.1/bin/python3.12}"
PY313="${PY313:-$PYENV_ROOT/versions/3.13.0/bin/python3.13}"

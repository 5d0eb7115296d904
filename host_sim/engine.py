"""The built modules as the simulated host loads them: the engine imported from a build
folder, a copy of the sample front end patched by the built patcher, and the command's one
error.

Every other module of host_sim that needs the build comes here; this module imports none of
them.
"""

import contextlib
import difflib
import importlib.machinery
import importlib.util
import io
import re
import shlex
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
FRONTEND = HERE / "frontend"  # the host's sample front end, which the patcher edits
PANEL = HERE / "panel" / "panel.js"  # the served page's session panel, apart from the sample
command_line = []  # this run's arguments, for the messages that suggest a command


class CommandError(Exception):
    """A failure worth one clear line and a nonzero exit, not a traceback."""


def host_path():
    for folder in (ROOT, HERE / "modules"):
        if str(folder) not in sys.path:
            sys.path.insert(0, str(folder))


def built(module_dir, name):
    """The built files of module `name` in module_dir; CommandError when there are none, or
    none that this interpreter can import."""
    found = sorted(p for p in Path(module_dir).glob(name + ".*") if p.suffix in (".so", ".pyd"))
    if not found:
        raise CommandError(
            f"no built {name} module in {module_dir} "
            "(build first: bash scripts/build.sh <python3.12> build/py3.12)"
        )
    usable = [
        p for p in found if any(p.name == name + s for s in importlib.machinery.EXTENSION_SUFFIXES)
    ]
    if not usable:
        raise CommandError(wrong_interpreter(module_dir, found))
    return usable


def wrong_interpreter(module_dir, found):
    tags = sorted(
        {
            m[1][0] + "." + m[1][1:]
            for p in found
            if (m := re.search(r"\.(?:cpython-|cp)(\d{3,})", p.name))
        }
    )
    needed = " or ".join(f"Python {tag}" for tag in tags) or "another Python"
    text = (
        f"the modules in {module_dir} are built for {needed} ({', '.join(p.name for p in found)}), and "
        f"this is Python {sys.version.split()[0]} ({sys.executable}): run "
        f"{shlex.join(['bash', 'scripts/demo.sh', *command_line])}, which builds them and runs this "
        "command with Python 3.12"
    )
    if sys.version_info >= (3, 12):  # the oldest runtime the modules build for
        this = f"{sys.version_info.major}.{sys.version_info.minor}"
        text += (
            f", or build them for this interpreter (bash scripts/build.sh {sys.executable} build/py{this})"
            f" and pass --modules build/py{this}/modules"
        )
    return text


def load_engine(module_dir):
    """Imports Sorvane from module_dir, with the simulated host's modules importable."""
    module_dir = Path(module_dir).resolve()
    built(module_dir, "Sorvane")
    host_path()
    sys.path.insert(0, str(module_dir))
    try:
        import Sorvane
    except ImportError as e:
        raise CommandError(f"cannot import Sorvane from {module_dir}: {e}") from None
    finally:
        sys.path.remove(str(module_dir))
    return Sorvane


def patcher_file(module_dir):
    return built(Path(module_dir).resolve(), "Add_strategy_Sorvane")[0]


def patch_copy(source, folder, module_dir):
    """Copies the front end in `source` to `folder`, puts the built patcher beside it and
    imports it from there (its own folder is then the base folder it patches).

    Returns what the import printed, the changed files and the unified diff.
    """
    source, folder = Path(source), Path(folder)
    names = ("index.html", "scripts.js")
    missing = [n for n in names if not (source / n).is_file()]
    if missing:
        raise CommandError(f"no sample front end in {source}: missing {', '.join(missing)}")
    module = patcher_file(module_dir)
    if getattr(sys, "_MEIPASS", None) is not None:
        raise CommandError("sys._MEIPASS is set: the patcher would edit that folder instead")
    if folder.exists():
        shutil.rmtree(folder)
    shutil.copytree(source, folder)
    before = {
        p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()
    }
    copy = folder / module.name
    shutil.copy2(module, copy)
    spec = importlib.util.spec_from_file_location("Add_strategy_Sorvane", copy)
    patcher = importlib.util.module_from_spec(spec)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        spec.loader.exec_module(patcher)
    sys.modules.setdefault("Add_strategy_Sorvane", patcher)
    changes = {}
    diff_text = []
    for name, old in before.items():
        new = (folder / name).read_bytes()
        if new == old:
            continue
        a, b = old.decode().splitlines(keepends=True), new.decode().splitlines(keepends=True)
        diff = list(difflib.unified_diff(a, b, f"a/{name}", f"b/{name}"))
        added = sum(1 for d in diff if d.startswith("+") and not d.startswith("+++"))
        removed = sum(1 for d in diff if d.startswith("-") and not d.startswith("---"))
        changes[name] = {"added": added, "removed": removed}
        diff_text += diff
    return {
        "folder": folder,
        "module": copy,
        "patcher": patcher,
        "printed": printed.getvalue().splitlines(),
        "changed": changes,
        "unchanged": sorted(set(before) - set(changes)),
        "diff": "".join(diff_text),
        "files": sorted(before),
    }

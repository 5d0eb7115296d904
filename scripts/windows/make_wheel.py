"""Assembles the cp312-cp312-win_amd64 wheel of the cross-build from its CMake install tree.

The build backend of pyproject.toml does not cross-build, so this makes the same wheel that
it makes on Linux: the install tree (both modules and their stub-only packages), the
plain-Python packages that pyproject.toml's wheel.packages names, and the .dist-info that
the backend itself writes (its prepare_metadata_for_build_wheel hook: METADATA, entry points,
licence files), with the target's tag in WHEEL and a RECORD of every file.
Runs with an interpreter that has the pinned backend (the test venv's).

Usage: python make_wheel.py INSTALL_TREE OUT_DIR [TAG]     (TAG: cp312-cp312-win_amd64)
"""

import base64
import hashlib
import os
import pathlib
import sys
import tempfile
import tomllib
import zipfile

from scikit_build_core.build import prepare_metadata_for_build_wheel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def tree(folder: pathlib.Path, prefix: str, pattern: str = "*") -> dict[str, bytes]:
    return {
        f"{prefix}{p.relative_to(folder).as_posix()}": p.read_bytes()
        for p in sorted(folder.rglob(pattern))
        if p.is_file() and "__pycache__" not in p.parts
    }


def dist_info(tag: str) -> dict[str, bytes]:
    """The backend's .dist-info for this project, WHEEL's tag replaced by `tag`."""
    with tempfile.TemporaryDirectory() as out:
        cwd = os.getcwd()
        os.chdir(ROOT)
        try:
            name = prepare_metadata_for_build_wheel(out)
        finally:
            os.chdir(cwd)
        files = tree(pathlib.Path(out) / name, f"{name}/")
    wheel = files[f"{name}/WHEEL"].decode().splitlines()
    wheel = [line for line in wheel if not line.startswith("Tag: ")] + [f"Tag: {tag}"]
    files[f"{name}/WHEEL"] = ("\n".join(line for line in wheel if line) + "\n\n").encode()
    files.pop(f"{name}/RECORD", None)
    return files


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def main(install_tree: str, out_dir: str, tag: str = "cp312-cp312-win_amd64") -> None:
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    content = tree(pathlib.Path(install_tree), "")
    if not any(name.endswith(".pyd") for name in content):
        sys.exit(f"make_wheel: no .pyd module in {install_tree}")
    for package in pyproject["tool"]["scikit-build"]["wheel"]["packages"]:
        folder = ROOT / package
        content.update(tree(folder, f"{folder.name}/", "*.py"))
    info = dist_info(tag)
    content.update(info)
    record_name = next(iter(info)).split("/")[0] + "/RECORD"
    record = (
        "".join(record_line(name, data) for name, data in content.items()) + f"{record_name},,\n"
    )
    project = pyproject["project"]
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{project['name']}-{project['version']}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in content.items():
            z.writestr(name, data)
        z.writestr(record_name, record)
    print(f"make_wheel: {wheel}")


if __name__ == "__main__":
    main(*sys.argv[1:])

"""Assembles the cp312-cp312-win_amd64 wheel of the cross-build from its CMake install tree.

The build backend of pyproject.toml does not cross-build, so this makes the same wheel that it
makes on Linux: the install tree (both modules and their stub-only packages), the plain-Python
packages that pyproject.toml's wheel.packages names, and the metadata and entry points of
pyproject.toml's [project] table.

Usage: python make_wheel.py INSTALL_TREE OUT_DIR [TAG]     (TAG: cp312-cp312-win_amd64)
"""

import base64
import hashlib
import pathlib
import sys
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]


def metadata(project: dict) -> str:
    lines = [
        "Metadata-Version: 2.2",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
    ]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n\n"


def entry_points(project: dict) -> str:
    groups = project.get("entry-points", {})
    return "".join(
        f"[{group}]\n" + "".join(f"{name} = {value}\n" for name, value in entries.items()) + "\n"
        for group, entries in groups.items()
    )


def files(install_tree: pathlib.Path, packages: list[str]) -> dict[str, bytes]:
    """Archive name -> content: the install tree, then each package folder by its last name."""
    found = {p.relative_to(install_tree).as_posix(): p.read_bytes()
             for p in sorted(install_tree.rglob("*")) if p.is_file()}
    for package in packages:
        folder = ROOT / package
        for p in sorted(folder.rglob("*.py")):
            found[f"{folder.name}/{p.relative_to(folder).as_posix()}"] = p.read_bytes()
    return found


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def main(install_tree: str, out_dir: str, tag: str = "cp312-cp312-win_amd64") -> None:
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    project = pyproject["project"]
    packages = pyproject["tool"]["scikit-build"]["wheel"]["packages"]
    dist_info = f"{project['name']}-{project['version']}.dist-info"
    content = files(pathlib.Path(install_tree), packages)
    if not any(name.endswith(".pyd") for name in content):
        sys.exit(f"make_wheel: no .pyd module in {install_tree}")
    content[f"{dist_info}/METADATA"] = metadata(project).encode()
    content[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: sorvane make_wheel\nRoot-Is-Purelib: false\n"
        f"Tag: {tag}\n\n").encode()
    if project.get("entry-points"):
        content[f"{dist_info}/entry_points.txt"] = entry_points(project).encode()
    record = "".join(record_line(name, data) for name, data in content.items())
    record += f"{dist_info}/RECORD,,\n"
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{project['name']}-{project['version']}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in content.items():
            z.writestr(name, data)
        z.writestr(f"{dist_info}/RECORD", record)
    print(f"make_wheel: {wheel.relative_to(ROOT) if wheel.is_relative_to(ROOT) else wheel}")


if __name__ == "__main__":
    main(*sys.argv[1:])

"""What the Windows cross-build reads from PE files (DLLs, .pyd modules), with pefile.

python pe.py def DLL          the module-definition (.def) text of DLL's exports, for
                              zig dlltool to make its import library
python pe.py imports PE...    one line per file: its name, then the DLLs it imports
"""

import pathlib
import sys

import pefile


def exports_def(dll: str) -> str:
    pe = pefile.PE(dll, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    lines = [f"LIBRARY {pathlib.Path(dll).name}", "EXPORTS"]
    for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        if symbol.name is None:
            continue
        name = symbol.name.decode("ascii")
        # Data exports (the interpreter's type objects, _Py_NoneStruct...) live outside the
        # code section; the import library must not give them a call thunk.
        section = pe.get_section_by_rva(symbol.address)
        is_code = section is not None and section.Characteristics & 0x20000000  # MEM_EXECUTE
        lines.append(name if is_code else f"{name} DATA")
    return "\n".join(lines) + "\n"


def imports(path: str) -> list[str]:
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return sorted(
        {entry.dll.decode("ascii") for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    )


def main(command: str, *paths: str) -> None:
    if command == "def" and len(paths) == 1:
        sys.stdout.write(exports_def(paths[0]))
    elif command == "imports" and paths:
        for path in paths:
            print(pathlib.Path(path).name, *imports(path))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(*sys.argv[1:])

"""Fails when modules of the simulated host import each other in a cycle.

The host is built in layers: the engine's loading (host_sim/engine.py) imports no other
module of the host, and each module imports only those below it, so that no module needs
another's helpers handed in as arguments. Every import statement is read, also those
inside functions; the nodes are the modules of host_sim/ and the host modules under
host_sim/modules/ (imported by their bare names, as the engine imports them).

Usage: python scripts/lint/host_imports.py [ROOT]   (default: the repository's root)
"""

import ast
import sys
from pathlib import Path


def host_modules(root):
    """{module name: path} of the host's modules: host_sim.X and the bare host modules."""
    package = root / "host_sim"
    found = {}
    for path in sorted(package.glob("*.py")):
        found["host_sim" if path.stem == "__init__" else f"host_sim.{path.stem}"] = path
    for path in sorted((package / "modules").glob("*.py")):
        found[path.stem] = path
    return found


def imports(path, name, known):
    """(line, module) of each module of the host that the file imports."""
    package = name if path.stem == "__init__" else name.rpartition(".")[0]
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")[: len(package.split(".")) - (node.level - 1)]
                base = ".".join(filter(None, [*parts, base]))
            # `from host_sim import odds` names the module host_sim.odds
            targets = [f"{base}.{alias.name}" for alias in node.names]
        else:
            continue
        for imported in targets:
            target = imported
            while target and target not in known:  # the longest name that is a host module
                target = target.rpartition(".")[0]
            if target and target != name:
                yield node.lineno, target


def graph(root):
    known = host_modules(root)
    edges = {name: {} for name in known}
    for name, path in known.items():
        for line, target in imports(path, name, known):
            edges[name].setdefault(target, line)
    return known, edges


def cycles(edges):
    """Each cycle of the graph once, as the list of its modules (Tarjan's components)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in edges[node]:
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1 or node in edges[node]:
                found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2]
    known, edges = graph(root)
    found = cycles(edges)
    for component in found:
        print("host_imports: these modules import each other: " + ", ".join(component))
        for name in component:
            for target, line in sorted(edges[name].items()):
                if target in component:
                    print(f"  {known[name].relative_to(root)}:{line}: imports {target}")
    if found:
        print(
            f"host_imports: {len(found)} import cycle(s) in the simulated host; move what both "
            "need into a module below them",
            file=sys.stderr,
        )
        return 1
    print(f"host_imports: no import cycle among the host's {len(known)} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

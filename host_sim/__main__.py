"""python -m host_sim: the strategy module and the patcher against the simulated host."""

import sys

# Kept to syntax that any Python reads, so that an old interpreter gets this line instead
# of an error in the code below.
if sys.version_info < (3, 10):
    sys.stderr.write(
        "python -m host_sim: error: this is Python %s (%s); the simulated host and the modules "
        "it loads need Python 3.12: run bash scripts/demo.sh %s\n"
        % (sys.version.split()[0], sys.executable, " ".join(sys.argv[1:]))
    )
    sys.exit(1)

from host_sim.cli import main  # after the check of the interpreter

if __name__ == "__main__":
    sys.exit(main())

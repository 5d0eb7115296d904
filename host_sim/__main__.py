"""python -m host_sim: the strategy module and the patcher against the simulated host."""
import sys

from host_sim.cli import main

if __name__ == "__main__":
    sys.exit(main())

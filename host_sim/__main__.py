"""python -m host_sim: the strategy module against the simulated host."""
import argparse
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def load_modules(module_dir):
    sys.path.insert(0, str(HERE / "modules"))
    sys.path.insert(0, str(module_dir))
    import Percentages
    import Sorvane

    return Sorvane, Percentages


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m host_sim", description=__doc__)
    parser.add_argument("--modules", default=os.environ.get("SORVANE_MODULE_DIR", "build/py3.12/modules"),
                        help="folder of the built modules (default: %(default)s)")
    parser.add_argument("--bankroll", type=float, default=100)
    parser.add_argument("--goal", type=float, default=10)
    parser.add_argument("--max-loss", type=float, default=50)
    parser.add_argument("--base-unit", type=float, default=1)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args(argv)
    Sorvane, Percentages = load_modules(args.modules)
    if args.seed is not None:
        Percentages.seed(args.seed)
    pct = Sorvane.Sorvane_Percentage(args.base_unit, args.bankroll, args.goal, args.max_loss)
    print(f"Success percentage for base unit {args.base_unit}: {pct}")
    unit, best = Sorvane.Sorvane_Optimal_Base_Unit("Demo", "Table 1", "USD", args.bankroll, args.goal, args.max_loss)
    print(f"Best base unit: {unit} ({best} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A host program of the project's own, frozen into a one-folder app by frozen/host.spec.

As a host does at start, it imports its own modules Rotamat, Live_Graph and Percentages
(the simulated host's, host_sim/modules), then the front-end patcher, which installs the
Sorvane form into the index.html and scripts.js of its base folder (the bundle's unpack
folder, sys._MEIPASS), then the strategy engine. It runs one estimate on the simulated
wheel and prints it. Its arguments are checked as `python -m host_sim estimate` checks
them: a value the host would refuse ends with the usage and exit status 2.

    sorvane_host [--base-unit 1] [--bankroll 1000] [--goal 100] [--max-loss 500] [--seed 2025]
"""

import argparse

import Live_Graph  # noqa: F401  the host's chart, imported at start as the host does
import Percentages
import Rotamat  # noqa: F401  the host's main module

import Add_strategy_Sorvane
import Sorvane
from host_sim.money import check_limits, parse_money


def number(text):
    """A money value as the host passes it: an integer when written as one, else a finite real."""
    try:
        return parse_money(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def check(parser, args):
    if args.base_unit <= 0:
        parser.error("--base-unit must be greater than 0")
    check_limits(parser, args)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="sorvane_host", description=__doc__.split("\n\n")[0])
    parser.add_argument("--base-unit", type=number, default=1)
    parser.add_argument("--bankroll", type=number, default=1000)
    parser.add_argument("--goal", type=number, default=100)
    parser.add_argument("--max-loss", type=number, default=500)
    parser.add_argument("--seed", type=int, default=2025)
    args = parser.parse_args(argv)
    check(parser, args)
    print(f"front end: {Add_strategy_Sorvane.base_path}")
    Percentages.seed(args.seed)
    pct = Sorvane.Sorvane_Percentage(args.base_unit, args.bankroll, args.goal, args.max_loss)
    print(
        f"estimate: {pct} % of 10000 simulated sessions reach the goal "
        f"(base unit {args.base_unit}, bankroll {args.bankroll}, goal {args.goal}, "
        f"loss limit {args.max_loss}, seed {args.seed})"
    )


if __name__ == "__main__":
    main()

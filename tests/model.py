"""Pure-Python model of the offline simulator and the estimate, the oracle of the tests."""


def simulate(base_unit, initial_balance, goal, max_loss, spin_wheel):
    if not base_unit > 0:
        raise ValueError("base_unit must be greater than 0")
    First_twelve = list(range(1, 13))
    Third_twelve = list(range(25, 37))
    balance = round(initial_balance, 2)
    loses = 0
    while (balance >= (initial_balance - max_loss) + base_unit * (2 * 3**loses)
           and balance < initial_balance + goal):
        bet_amount = base_unit * (2 * 3**loses)
        balance = round(balance - bet_amount, 2)
        result = spin_wheel()
        if result in First_twelve or result in Third_twelve:
            balance = round(balance + 3 * bet_amount / 2, 2)
            loses = 0
        else:
            loses += 1
    return "yes" if balance >= initial_balance + goal else "no"


def estimate(simulator, base_unit, initial_balance, goal, max_loss):
    result = 0
    i = 10000
    for _ in range(i):
        result += 1 if simulator(base_unit, initial_balance, goal, max_loss) == "yes" else 0
    return round(result * 100 / i, 2)

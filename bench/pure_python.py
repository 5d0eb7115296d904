"""The simulator and the estimate written as plain Python, as a module of the host would.

The benchmark's yardstick for the native module: the same algorithm, the same look-ups at
call time (`Percentages.spin_wheel` at each spin, `Sorvane_Simulator` at each session) and
the same wheel calls in the same order. `Percentages` is bound by the caller (`bind`).
"""

Percentages = None


def bind(percentages_module):
    global Percentages
    Percentages = percentages_module


def Sorvane_Simulator(base_unit, initial_balance, goal, max_loss):
    if not base_unit > 0:
        raise ValueError("base_unit must be greater than 0")
    First_twelve = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]
    Third_twelve = [25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36]
    balance = round(initial_balance, 2)
    loses = 0
    while (balance >= (initial_balance - max_loss) + base_unit * (2 * 3**loses)
           and balance < initial_balance + goal):
        bet_amount = base_unit * (2 * 3**loses)
        balance = round(balance - bet_amount, 2)
        result = Percentages.spin_wheel()
        if result in First_twelve or result in Third_twelve:
            balance = round(balance + 3 * bet_amount / 2, 2)
            loses = 0
        else:
            loses += 1
    if balance >= initial_balance + goal:
        return "yes"
    return "no"


def estimate(base_unit, initial_balance, goal, max_loss):
    result = 0
    i = 10000
    for repetition in range(i):
        if Sorvane_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return round(result * 100 / i, 2)


def Sorvane_Percentage(base_unit, initial_balance, goal, max_loss):
    print("Please wait while calculating the probability ...")
    return estimate(base_unit, initial_balance, goal, max_loss)


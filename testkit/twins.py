"""Plain-Python twins of both modules: every behaviour written once, as the Python it mirrors.

The oracle of the tests and the benchmark's yardstick. Each function reads the names that
its module function looks up when it runs (the host modules `Rotamat`, `Live_Graph` and
`Percentages`, the module's `time`, `datetime`, `os` and `json`, its other functions, the
builtins `open`, `print`, `int`, `range`, `len`, `max`) as globals, name by name at each
use, so that the twin takes the same look-ups as the module. Where those names come from
is the caller's choice:

- `Twins(namespace)`: the twins with their globals read from a live namespace, such as the
  native module's own dict (a name replaced there reaches both), then from the names given
  as keywords, then from the twins themselves, then from the builtins (`own` names the
  twins to take in place of the namespace's);
- `Twins(**names)`: the same over a plain dict of the names given (fast: no read-through);
- `install(namespace, names)`: the named twins defined in a module's own dict, with that
  dict as their globals, exactly as if their source stood in that module (the benchmark's
  plain-Python module).

Only `REPORT_SENDER` (the address the build compiles in) has no value here: the live
session's caller gives it.
"""

import builtins
import types

PROBABILITY_LINE = "Please wait while calculating the probability ..."
SEARCH_LINE = "Please wait while calculating the optimal base unit ..."


# --- strategy engine: simulator, estimate, search -----------------------------------------


def Sorvane_Simulator(base_unit, initial_balance, goal, max_loss):
    if not base_unit > 0:
        raise ValueError("base_unit must be greater than 0")
    First_twelve = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]
    Third_twelve = [25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36]
    balance = round(initial_balance, 2)
    loses = 0
    while (
        balance >= (initial_balance - max_loss) + base_unit * (2 * 3**loses)
        and balance < initial_balance + goal
    ):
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
    """Steps 2 to 4 of Sorvane_Percentage (also what the search runs for a candidate)."""
    result = 0
    i = 10000
    for _repetition in range(i):
        if Sorvane_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return round(result * 100 / i, 2)


def Sorvane_Percentage(base_unit, initial_balance, goal, max_loss):
    print(PROBABILITY_LINE)
    return estimate(base_unit, initial_balance, goal, max_loss)


def Sorvane_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss):
    print(SEARCH_LINE)
    percentages = []
    base_units = Rotamat.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if (
            base_unit <= goal
            and base_unit <= initial_balance
            and base_unit <= max_loss
            and base_unit > 0
        ):
            percentages.append(estimate(base_unit, initial_balance, goal, max_loss))
        else:
            percentages.append(0.0)
    best = max(percentages)
    return (base_units[percentages.index(best)], best)


# --- strategy engine: the settings file ---------------------------------------------------


def read_data_from_file(file_path, /):
    if os.path.getsize(file_path) == 0:
        return None
    with open(file_path, "r") as file:
        return json.load(file)


def process_data(data, /):
    option = data.get("option_menu_sorvane")
    if option == "Sorvane Dozens":
        first = data.get("first_dozen_bet_sorvane")
        second = data.get("second_dozen_bet_sorvane")
    else:
        first = data.get("first_column_bet_sorvane")
        second = data.get("second_column_bet_sorvane")
    return (option, first, second)


# --- strategy engine: the live session ----------------------------------------------------


def Sorvane_Strategy(
    casino,
    table,
    currency,
    base_unit,
    initial_balance,
    goal,
    max_loss,
    number,
    to_addr,
    version,
    liveStats,
):
    # A base unit not above 0 would bet for ever: refused before anything is touched.
    if not base_unit > 0:
        raise ValueError("base_unit must be greater than 0")
    if number == 0:
        user_data_path = os.path.join(os.environ.get("APPDATA"), "Kelvora_Roulette")
        os.makedirs(user_data_path, exist_ok=True)
        file_path = os.path.join(user_data_path, "form_data.txt")
        data = read_data_from_file(file_path)
        open(file_path, "w").close()
        while data == None:  # noqa: E711 - value equality, as the session tests
            time.sleep(0.1)
            data = read_data_from_file(file_path)
        option = process_data(data)[0]
        first = int(process_data(data)[1])
        second = int(process_data(data)[2])
        number = [option, first, second]
    option, first, second = number[0], number[1], number[2]
    start = time.time()
    First_twelve = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]
    Second_twelve = [13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24]
    Third_twelve = [25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36]
    First_column = [1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34]
    Second_column = [2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35]
    Third_column = [3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36]
    balance = round(initial_balance, 2)
    max_bets = Rotamat.max_bets(casino, table)
    max_dozen = max_bets[5]
    loses = 0
    spin = 1
    spins = []
    balances = []
    mute_called = False
    message_told = False
    while Rotamat.is_light(casino, table):
        if not mute_called:
            Rotamat.mute(casino, table)
            mute_called = True
        if not message_told:
            Rotamat.speak_message()
            time.sleep(7)
            Rotamat.speak_message()
            message_told = True
        else:
            time.sleep(0.1)
    if liveStats:
        live_graph = Live_Graph.LiveGraph(
            "Live Stats",
            "Sorvane",
            "assets/Rotamat_logo.ico",
            initial_balance,
        )
        live_graph.update_graph("Sorvane", [0], [initial_balance], 0)
        live_graph.keep_alive()

    def click_round():
        if option == "Sorvane Dozens":
            Rotamat.click_on_twelve(casino, table, first)
            time.sleep(0.01)
            Rotamat.click_on_twelve(casino, table, second)
            time.sleep(0.01)
        else:
            Rotamat.click_on_column(casino, table, first)
            time.sleep(0.01)
            Rotamat.click_on_column(casino, table, second)
            time.sleep(0.01)

    bet_amount = None  # a win settled before the first bet credits nothing
    while (
        balance >= (initial_balance - max_loss) + base_unit * 3 ** (loses + 1)
        and balance < initial_balance + goal
        and base_unit * 3**loses <= max_dozen
    ):
        if Rotamat.can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)
            if liveStats:
                live_graph.update_graph(
                    "Sorvane", spins, balances, round(base_unit * (2 * 3**loses), 2)
                )
                live_graph.keep_alive()
            bet_amount = round(base_unit * (2 * 3**loses), 2)
            if (
                Rotamat.optimize_bet_placement(
                    casino,
                    table,
                    currency,
                    2,
                    round(bet_amount, 2),
                    version,
                )
                == "Old way"
            ):
                unit_counts_dict = Rotamat.find_best_combination(
                    casino, table, currency, round(bet_amount / 2, 2), version
                )
                for base_unit_1, count in unit_counts_dict.items():
                    Rotamat.click_at_base_unit(
                        casino,
                        table,
                        currency,
                        base_unit_1,
                        balance,
                        initial_balance,
                        version,
                    )
                    for _ in range(count):
                        click_round()
            else:
                bets, doubles = Rotamat.optimize_bet_placement(
                    casino, table, currency, 2, round(bet_amount, 2), version
                )
                for i in range(len(bets)):
                    if bets[i] != 0:
                        Rotamat.click_at_base_unit(
                            casino,
                            table,
                            currency,
                            bets[i],
                            balance,
                            initial_balance,
                            version,
                        )
                        click_round()
                    if doubles[i] != 0:
                        for _ in range(doubles[i]):
                            Rotamat.click_at_double(
                                casino,
                                table,
                                initial_balance,
                                version,
                            )
                            time.sleep(0.5 if casino == "Stake_us" else 0.2)
            balance = round(balance - bet_amount, 2)
        time.sleep(1)
        if Rotamat.bet_time_closed(casino, table) and Rotamat.can_I_bet(casino, table):
            spin = spin + 1
            result = Rotamat.result_check(casino, table, 1)
            if option == "Sorvane Dozens":
                won = (
                    (result in First_twelve and (first == 1 or second == 1))
                    or (result in Second_twelve and (first == 2 or second == 2))
                    or (result in Third_twelve and (first == 3 or second == 3))
                )
            else:
                won = (
                    (result in First_column and (first == 1 or second == 1))
                    or (result in Second_column and (first == 2 or second == 2))
                    or (result in Third_column and (first == 3 or second == 3))
                )
            if won:
                if bet_amount is not None:
                    balance = round(balance + 3 * bet_amount / 2, 2)
                loses = 0
            else:
                loses = loses + 1
    spins.append(spin - 1)
    balances.append(balance)
    if liveStats:
        live_graph.update_graph("Sorvane", spins, balances, round(base_unit * (2 * 3**loses), 2))
        live_graph.keep_alive()
    if balance >= initial_balance + goal:
        result = "Won"
    elif (
        balance < (initial_balance - max_loss) + round(base_unit * (2 * 3**loses), 2)
        and balance != initial_balance
    ):
        result = "Lost"
    elif base_unit * 3**loses > max_dozen:
        result = "Table Limit"
    else:
        result = "Tied"
    end = time.time()
    total_time = Rotamat.format_time(int(end - start))
    formatted_date = datetime.now().date().strftime("%d/%m/%Y")
    Rotamat.save_balance(spins)
    Rotamat.save_balance(balances)
    Rotamat.save_data(
        [
            formatted_date,
            casino,
            "Sorvane",
            base_unit,
            initial_balance,
            goal,
            balance,
            result,
            total_time,
        ]
    )
    Rotamat.send_email(
        casino,
        table,
        to_addr,
        result,
        currency,
        base_unit,
        initial_balance,
        balance,
        goal,
        total_time,
        "Sorvane",
        from_addr=REPORT_SENDER,
    )
    if liveStats:
        live_graph.run()


# --- front-end patcher: anchored insertion, block removal ---------------------------------

# The lines after the anchor that each insertion copies (0: the block joins the anchor line).
FOLLOWING = {
    "add_code_after_line": 0,
    "add_code_after_two_lines": 1,
    "add_code_after_three_lines": 3,
}
# The opening and closing tokens that each removal counts.
TOKENS = {
    "delete_blocks_from_html_file": ("<div", "</div>"),
    "delete_blocks_from_js_file": ("{", "}"),
}


def insert_after(following, file_path, code_to_add, target_line):
    """The three insertion operations; the file is rewritten in place (the module writes a
    temporary file beside it first, which no outcome shows unless the write fails)."""
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        new_lines = []
        found = False
        for i, line in enumerate(lines):
            new_lines.append(line)
            if target_line in line and not found:
                if following == 0 and line.endswith("\n"):
                    new_lines[-1] = line.rstrip("\n")
                new_lines.extend(lines[i + 1 : i + 1 + following])
                new_lines.append(code_to_add)
                found = True
        if not found:
            print("Target line '" + target_line + "' not found in file. Code not added.")
            return
        with open(file_path, "w") as file:
            file.writelines(new_lines)
    except Exception as e:  # noqa: BLE001 - as the module: every error is printed
        print("An error occurred: " + str(e))


def add_code_after_line(file_path, code_to_add, target_line):
    return insert_after(0, file_path, code_to_add, target_line)


def add_code_after_two_lines(file_path, code_to_add, target_line):
    return insert_after(1, file_path, code_to_add, target_line)


def add_code_after_three_lines(file_path, code_to_add, target_line):
    return insert_after(3, file_path, code_to_add, target_line)


def remove_blocks(tokens, file_path, start_markers):
    """The two removal operations, counting `tokens` (opening, closing)."""
    opening, closing = tokens
    with open(file_path, "r") as file:
        lines = file.readlines()
    new_lines = []
    in_block = False
    balance = 0
    for line in lines:
        if any(marker in line for marker in start_markers):
            in_block = True
            balance = 0
        if in_block:
            balance += line.count(opening) - line.count(closing)
            if balance <= 0:
                in_block = False
        else:
            new_lines.append(line)
    with open(file_path, "w") as file:
        file.writelines(new_lines)


def delete_blocks_from_html_file(file_path, start_markers):
    return remove_blocks(("<div", "</div>"), file_path, start_markers)


def delete_blocks_from_js_file(file_path, start_markers):
    return remove_blocks(("{", "}"), file_path, start_markers)


# --- binding the names ----------------------------------------------------------------------

TWINS = {
    name: value
    for name, value in list(globals().items())
    if isinstance(value, types.FunctionType) and value.__module__ == __name__
}


def _rebound(function, namespace):
    return types.FunctionType(
        function.__code__, namespace, function.__name__, function.__defaults__, function.__closure__
    )


class _ReadThrough(dict):
    """Globals that hold no name of their own but `__builtins__`: each look-up reads the
    twins named in `own`, then the live namespace, then the given names, then the twins
    (all bound to these globals too) and their texts; a miss there goes on to the
    builtins, as for any global."""

    def __init__(self, namespace, names, own):
        # The one name held: what the runtime reads off a caller's globals (an import
        # made from C code called by a twin asks for it).
        super().__init__(__builtins__=builtins)
        self.namespace = namespace
        self.names = names
        self.own_names = set(own)
        self.own = {}

    def __missing__(self, key):
        if key in self.own_names:
            return self.twin(key)
        if key in self.namespace:
            return self.namespace[key]
        if key in self.names:
            return self.names[key]
        if key in TWINS:
            return self.twin(key)
        if key in CONSTANTS:
            return CONSTANTS[key]
        raise KeyError(key)

    def twin(self, name):
        if name not in self.own:
            self.own[name] = _rebound(TWINS[name], self)
        return self.own[name]


CONSTANTS = {"PROBABILITY_LINE": PROBABILITY_LINE, "SEARCH_LINE": SEARCH_LINE}


class Twins:
    """The twins as attributes, with the globals described in the module's docstring.

    An attribute is always the twin itself; the names the twins call are looked up in
    their globals (so `Twins(Sorvane).estimate` runs the module's Sorvane_Simulator, and
    `Twins(Sorvane, own=["Sorvane_Simulator"]).estimate` the twin's).
    """

    def __init__(self, namespace=None, own=(), **names):
        if namespace is None:
            scope = {"__builtins__": builtins, **CONSTANTS}
            self.functions = {name: _rebound(function, scope) for name, function in TWINS.items()}
            scope.update(self.functions)
            scope.update(names)
        else:
            scope = _ReadThrough(
                vars(namespace) if isinstance(namespace, types.ModuleType) else namespace,
                names,
                own,
            )
            self.functions = {name: scope.twin(name) for name in TWINS}
        self.scope = scope

    def __getattr__(self, name):
        try:
            return self.functions[name]
        except KeyError:
            raise AttributeError(name) from None


def install(namespace, names):
    """Defines the named twins in `namespace` (a module's globals), reading their globals
    there, and the texts they print; the other twins they call must be among the names or
    be defined there already."""
    namespace.update(CONSTANTS)
    for name in names:
        namespace[name] = _rebound(TWINS[name], namespace)


def simulate(base_unit, initial_balance, goal, max_loss, spin_wheel):
    """Sorvane_Simulator on the wheel `spin_wheel`, called at each spin."""
    return Twins(Percentages=types.SimpleNamespace(spin_wheel=spin_wheel)).Sorvane_Simulator(
        base_unit, initial_balance, goal, max_loss
    )


def estimate_with(simulator, base_unit, initial_balance, goal, max_loss):
    """The estimate's 10000 sessions through `simulator`, called at each session."""
    return Twins(Sorvane_Simulator=simulator).estimate(base_unit, initial_balance, goal, max_loss)

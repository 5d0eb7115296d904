"""The live session, Sorvane_Strategy, written as plain Python, as a module of the host would.

The benchmark's yardstick for the native live session: the same steps, the same host calls
with the same arguments in the same order, the same look-ups at call time (`Rotamat`, `time`,
`Live_Graph` and `datetime` in this module's namespace, each operation on them) and the same
rounding (the builtin `round`). A settlement before the session's first bet credits nothing,
as in the native module. The caller binds the host's modules and the module's own settings
functions (`bind`).
"""
import os

Rotamat = None
Live_Graph = None
time = None
datetime = None
read_data_from_file = None
process_data = None
SENDER = None


def bind(rotamat, live_graph, time_module, datetime_class, read_data, process, sender):
    """Binds the names the session looks up: the host's modules, the settings functions,
    the sender address of the reports."""
    global Rotamat, Live_Graph, time, datetime, read_data_from_file, process_data, SENDER
    Rotamat, Live_Graph, time, datetime = rotamat, live_graph, time_module, datetime_class
    read_data_from_file, process_data, SENDER = read_data, process, sender


def Sorvane_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss,
                     number, to_addr, version, liveStats):
    if not base_unit > 0:
        raise ValueError("base_unit must be greater than 0")
    if number == 0:
        user_data_path = os.path.join(os.environ.get("APPDATA"), "Kelvora_Roulette")
        os.makedirs(user_data_path, exist_ok=True)
        file_path = os.path.join(user_data_path, "form_data.txt")
        data = read_data_from_file(file_path)
        open(file_path, "w").close()
        while data == None:  # noqa: E711 (value equality, as the session tests it)
            time.sleep(0.1)
            data = read_data_from_file(file_path)
        option = process_data(data)[0]
        first = int(process_data(data)[1])
        second = int(process_data(data)[2])
        number = [option, first, second]
    option, first, second = number[0], number[1], number[2]
    start = time.time()
    First_twelve = list(range(1, 13))
    Second_twelve = list(range(13, 25))
    Third_twelve = list(range(25, 37))
    First_column = list(range(1, 35, 3))
    Second_column = list(range(2, 36, 3))
    Third_column = list(range(3, 37, 3))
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
        live_graph = Live_Graph.LiveGraph("Live Stats", "Sorvane", "assets/Rotamat_logo.ico",
                                          initial_balance)
        live_graph.update_graph("Sorvane", [0], [initial_balance], 0)
        live_graph.keep_alive()
    bet_amount = None  # unset until the first bet

    while (balance >= (initial_balance - max_loss) + base_unit * 3 ** (loses + 1)
           and balance < initial_balance + goal
           and base_unit * 3 ** loses <= max_dozen):
        if Rotamat.can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)
            if liveStats:
                live_graph.update_graph("Sorvane", spins, balances,
                                        round(base_unit * (2 * 3 ** loses), 2))
                live_graph.keep_alive()
            bet_amount = round(base_unit * (2 * 3 ** loses), 2)
            if Rotamat.optimize_bet_placement(casino, table, currency, 2, round(bet_amount, 2),
                                              version) == "Old way":
                unit_counts_dict = Rotamat.find_best_combination(
                    casino, table, currency, round(bet_amount / 2, 2), version)
                for base_unit_1, count in unit_counts_dict.items():
                    Rotamat.click_at_base_unit(casino, table, currency, base_unit_1, balance,
                                               initial_balance, version)
                    for click in range(count):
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
            else:
                bets, doubles = Rotamat.optimize_bet_placement(
                    casino, table, currency, 2, round(bet_amount, 2), version)
                for i in range(len(bets)):
                    if bets[i] != 0:
                        Rotamat.click_at_base_unit(casino, table, currency, bets[i], balance,
                                                   initial_balance, version)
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
                    if doubles[i] != 0:
                        for j in range(doubles[i]):
                            Rotamat.click_at_double(casino, table, initial_balance, version)
                            time.sleep(0.5 if casino == "Stake_us" else 0.2)
            balance = balance - bet_amount
            balance = round(balance, 2)
        time.sleep(1)
        if not Rotamat.bet_time_closed(casino, table):
            continue
        if not Rotamat.can_I_bet(casino, table):
            continue
        spin = spin + 1
        result = Rotamat.result_check(casino, table, 1)
        if option == "Sorvane Dozens":
            won = (result in First_twelve and (first == 1 or second == 1)
                   or result in Second_twelve and (first == 2 or second == 2)
                   or result in Third_twelve and (first == 3 or second == 3))
        else:
            won = (result in First_column and (first == 1 or second == 1)
                   or result in Second_column and (first == 2 or second == 2)
                   or result in Third_column and (first == 3 or second == 3))
        if won:
            if bet_amount is not None:
                balance = balance + 3 * bet_amount / 2
                balance = round(balance, 2)
            loses = 0
        else:
            loses = loses + 1

    spins.append(spin - 1)
    balances.append(balance)
    if liveStats:
        live_graph.update_graph("Sorvane", spins, balances, round(base_unit * (2 * 3 ** loses), 2))
        live_graph.keep_alive()
    if balance >= initial_balance + goal:
        result = "Won"
    elif (balance < (initial_balance - max_loss) + round(base_unit * (2 * 3 ** loses), 2)
          and balance != initial_balance):
        result = "Lost"
    elif base_unit * 3 ** loses > max_dozen:
        result = "Table Limit"
    else:
        result = "Tied"
    end = time.time()
    total_time = Rotamat.format_time(int(end - start))
    current_date = datetime.now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")
    Rotamat.save_balance(spins)
    Rotamat.save_balance(balances)
    Rotamat.save_data([formatted_date, casino, "Sorvane", base_unit, initial_balance, goal,
                       balance, result, total_time])
    Rotamat.send_email(casino, table, to_addr, result, currency, base_unit, initial_balance,
                       balance, goal, total_time, "Sorvane", from_addr=SENDER)
    if liveStats:
        live_graph.run()

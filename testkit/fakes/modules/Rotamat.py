"""Fake of the host's main module `Rotamat`: every operation is recorded."""

from testkit.fakes.fakehost import make_operation

OPERATIONS = (
    "max_bets",
    "is_light",
    "mute",
    "speak_message",
    "can_I_bet",
    "optimize_bet_placement",
    "find_best_combination",
    "click_at_base_unit",
    "click_on_twelve",
    "click_on_column",
    "click_at_double",
    "bet_time_closed",
    "result_check",
    "format_time",
    "save_balance",
    "save_data",
    "send_email",
    "get_base_units",
)

for _name in OPERATIONS:
    globals()[_name] = make_operation(_name)
del _name

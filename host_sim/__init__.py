"""The simulated host: stand-ins for the host application's modules.

`host_sim/modules` holds `Rotamat`, `Live_Graph` and `Percentages` as the
strategy module imports them; `python -m host_sim` runs the demo.
"""

"""The simulated host: stand-ins for the host application's modules.

`host_sim/modules` holds `Rotamat`, `Live_Graph` and `Percentages` as the
strategy module imports them; `python -m host_sim` runs the demo and
`python -m host_sim serve` the host's page with live sessions on the virtual
table; `host_sim.odds` gives the exact odds of a simulated session.
"""

# Sorvane imports Rotamat, Live_Graph, time, datetime, Percentages, os and json from C, at
# import, where PyInstaller's analysis cannot see it. Declared here is what a bundle lacks
# unless the host's own code imports it: the host's three modules and json (from Python 3.13
# on, json comes with importlib.metadata, which every bundle holds). time is built into the
# interpreter, os is in every bundle's base library, and datetime comes with the modules
# PyInstaller bundles for its own start-up. The front-end patcher imports only os and sys,
# so it needs no hook.
hiddenimports = ["Rotamat", "Live_Graph", "Percentages", "json"]

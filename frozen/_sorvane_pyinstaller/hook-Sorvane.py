hiddenimports = ["Rotamat", "Live_Graph", "time", "datetime", "Percentages", "os", "json"]

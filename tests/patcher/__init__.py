"""The front-end patcher, module Add_strategy_Sorvane: insertion, removal, installation."""

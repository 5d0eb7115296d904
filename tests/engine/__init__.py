"""The strategy engine, module Sorvane: settings, live session, simulator, estimate, search."""

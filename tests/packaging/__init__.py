"""The wheel as installed, its stubs, and frozen hosts."""

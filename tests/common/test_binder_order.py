"""Which error the argument binder reports when a call has several faults in its keywords:
the one a function written in Python with the same parameters reports (a keyword that is no
str first, wherever it stands; then the first unknown or repeated keyword in the order
given), in this system's wording."""

import itertools

import pytest

from testkit.signatures import CALL, PARAMETERS


def python_twin(name, params):
    """A function written in Python with that name and those parameters."""
    namespace = {}
    exec(f"def {name}({', '.join(params)}):\n    return None", namespace)
    return namespace[name]


def wording(name, message):
    """The runtime's message for a Python function, as this system words it."""
    if message == "keywords must be strings":
        return f"{name}() keywords must be strings"
    return message.replace(
        "got multiple values for argument", "got multiple values for keyword argument"
    )


def faults(params):
    """Faulty keywords: (label, key) for a key that is no str, one that names no parameter,
    and ones that name a parameter already given by position."""
    return [
        ("not-text", 7),
        ("unknown", "bogus"),
        ("first-again", params[0]),
        ("positional-again", params[1]),
    ]


def cases():
    for module, functions in PARAMETERS.items():
        for name, params in functions.items():
            for size in (1, 2, 3):
                for chosen in itertools.permutations(faults(params), size):
                    labels = "-then-".join(label for label, _ in chosen)
                    for by_position in (2, len(params)):
                        yield pytest.param(
                            module,
                            name,
                            params,
                            by_position,
                            [key for _, key in chosen],
                            id=f"{name}-{by_position}-by-position-{labels}",
                        )


@pytest.mark.parametrize("module, name, params, by_position, keys", cases())
def test_the_error_reported_is_the_one_python_reports(
    host, module, name, params, by_position, keys
):
    args = tuple(float(i) + 0.5 for i in range(by_position))
    named = {p: 1.5 for p in params[by_position:]}
    for key in keys:  # the faults after the good keywords, or before them
        named[key] = 2.5
    for kwargs in (named, {**{k: 2.5 for k in keys}, **{p: 1.5 for p in params[by_position:]}}):
        with pytest.raises(TypeError) as python:
            CALL(python_twin(name, params), args, kwargs)
        with pytest.raises(TypeError) as native:
            CALL(getattr(module, name), args, kwargs)
        assert str(native.value) == wording(name, str(python.value)), kwargs
    assert host.calls == []

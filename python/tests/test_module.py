import kelvra_code


def test_module_docstring():
    assert kelvra_code.__doc__ == "KELVRA Code - Native AI coding agent library for Python."

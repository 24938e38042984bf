import importlib

import access


def test_module_constants():
    assert access.apilevel == "2.0"
    assert access.threadsafety == 2
    assert access.paramstyle == "named"
    assert access.version == "1.3.0"


def test_reimport_returns_same_module():
    assert importlib.import_module("access") is access

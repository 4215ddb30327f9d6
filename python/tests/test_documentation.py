"""Every public name is documented, and the type stub declares exactly what the module offers."""

import ast
import inspect
import pathlib

import qel

STUB = pathlib.Path(qel.__file__).with_name("__init__.pyi")


def stub_declarations():
    """{top-level name: set of public member names} as the stub declares them."""
    declared = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
                elif isinstance(item, ast.Assign):
                    members.update(t.id for t in item.targets)
            declared[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            declared[node.name] = set()
    return {name: members for name, members in declared.items() if not name.startswith("_")}


def public_members(value):
    if isinstance(value, type) and issubclass(value, BaseException):
        return {"message", "pointer", "line", "column", "diagnostic"}
    if isinstance(value, type):
        own = set()
        for klass in value.__mro__:
            if klass.__module__ == "qel":
                own.update(name for name in vars(klass) if not name.startswith("_"))
        return own
    return set()


def test_the_stub_declares_exactly_the_public_names_and_members():
    declared = stub_declarations()
    assert set(declared) == set(qel.__all__)
    for name in qel.__all__:
        value = getattr(qel, name)
        expected = public_members(value)
        if isinstance(value, type) and issubclass(value, BaseException):
            assert declared[name] == expected, name
        else:
            # A subclass in the stub lists only what it adds; the base class lists the rest.
            inherited = set().union(*(declared.get(base.__name__, set()) for base in value.__mro__[1:])) \
                if isinstance(value, type) else set()
            assert declared[name] | inherited == expected, name


def test_every_public_name_and_member_has_a_docstring():
    for name in qel.__all__:
        value = getattr(qel, name)
        assert inspect.getdoc(value), name
        for member in public_members(value) - {"message", "pointer", "line", "column", "diagnostic"}:
            if not isinstance(value, type) or issubclass(value, int):
                continue
            assert inspect.getdoc(getattr(value, member)), f"{name}.{member}"
    assert "KeyboardInterrupt" in qel.verify.__doc__ and "TypeError" in qel.verify.__doc__

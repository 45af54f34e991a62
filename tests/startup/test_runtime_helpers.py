"""The runtime's except, isinstance and by-index helpers against the Python
statements they stand for."""
from unittest import mock

import pytest


class Boom(Exception):
    pass


def py_catch_evaluated(exc, make_class):
    try:
        raise exc
    except make_class():
        return "caught"


def py_catch_class(exc, cls):
    try:
        raise exc
    except cls:
        return "caught"


def outcome(fn, *args):
    """The result, or the error with the chain of contexts (types and texts)."""
    try:
        return fn(*args)
    except Exception as e:
        chain, err = [], e
        while err is not None:
            chain.append((type(err), str(err)))
            err = err.__context__
        return chain


def missing_attribute():
    return Boom.NoSuchError


CLASS_EXPRESSIONS = [lambda: KeyError, lambda: ValueError, lambda: (ValueError, KeyError), lambda: (),
                     missing_attribute, lambda: 5, lambda: int, lambda: (KeyError, 5), lambda: ((KeyError,),),
                     lambda: Exception]


@pytest.mark.parametrize("make_class", CLASS_EXPRESSIONS)
def test_except_evaluates_its_class_while_handling(probe, make_class):
    exc = KeyError("k")
    native = outcome(probe.catch_evaluated, exc, make_class)
    assert native == outcome(py_catch_evaluated, KeyError("k"), make_class)
    if native != "caught" and native[0][0] is not KeyError:
        # The error of the clause itself carries the handled one.
        with pytest.raises(Exception) as caught:
            probe.catch_evaluated(exc, make_class)
        assert caught.value.__context__ is exc


@pytest.mark.parametrize("make_class", [m for m in CLASS_EXPRESSIONS if m is not missing_attribute])
def test_except_with_an_evaluated_class(probe, make_class):
    cls = make_class()
    assert outcome(probe.catch_class, Boom("b"), cls) == outcome(py_catch_class, Boom("b"), cls)


class ClassRaises:
    @property
    def __class__(self):
        raise Boom("no class")


class ClaimsDict:
    __class__ = dict


@pytest.mark.parametrize("make", [dict, type("D", (dict,), {}), lambda: mock.MagicMock(spec=dict), ClaimsDict, list,
                                  mock.MagicMock, ClassRaises, lambda: None])
def test_isinstance_honours_class(probe, make):
    assert outcome(probe.is_dict, make()) == outcome(isinstance, make(), dict)


def py_by_index(seq, visit):
    out = []
    for i in range(len(seq)):
        out.append(seq[i])
        visit(out[-1])
    return out


class Doubling(list):
    def __getitem__(self, i):
        return list.__getitem__(self, i) * 2


class Short(tuple):
    def __len__(self):
        return 1


def ignore(_):
    pass


def shrinking():
    items = [1, 2, 3]
    return items, lambda x: items.clear()


@pytest.mark.parametrize("make", [lambda: ([1, 2], ignore), lambda: (Doubling([1, 2]), ignore),
                                  lambda: ((1, 2, 3), ignore), lambda: (Short((1, 2, 3)), ignore),
                                  lambda: ("ab", ignore), lambda: ({0: "a", 1: "b"}, ignore), shrinking])
def test_by_index_walks_as_python_does(probe, make):
    assert outcome(probe.by_index, *make()) == outcome(py_by_index, *make())

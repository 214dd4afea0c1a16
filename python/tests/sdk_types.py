"""A strict check of JSON values against the request types of the providers' official SDKs (their
TypedDicts): every required key present, no key the type does not name, every value of its
declared type, with no coercion (1 is no float, 1.0 no int, true no int). The SDKs' own pydantic
adapters let unknown keys of nested dicts through, so the types are walked here."""

import collections.abc
import functools
import sys
import types
import typing

import pydantic

import typing_extensions

_LIST_ORIGINS = {
    list,
    tuple,
    collections.abc.Iterable,
    collections.abc.Sequence,
    collections.abc.Collection,
}
_MAP_ORIGINS = {dict, collections.abc.Mapping}


def _is_typeddict(tp):
    return isinstance(tp, type) and (typing.is_typeddict(tp) or typing_extensions.is_typeddict(tp))


@functools.lru_cache(maxsize=None)
def _hints(tp):
    module = sys.modules.get(tp.__module__)
    return typing_extensions.get_type_hints(
        tp, globalns=vars(module) if module else None, include_extras=True
    )


def _strip(tp):
    """The type without Annotated, Required, NotRequired and ReadOnly around it."""
    while True:
        origin = typing_extensions.get_origin(tp)
        if origin in (typing_extensions.Annotated, typing.Annotated):
            tp = typing_extensions.get_args(tp)[0]
        elif origin in (
            typing_extensions.Required,
            typing_extensions.NotRequired,
            getattr(typing_extensions, "ReadOnly", None),
        ):
            tp = typing_extensions.get_args(tp)[0]
        else:
            return tp


def errors(value, tp, path="body"):
    """The reasons `value` is not a `tp`; empty when it is."""
    tp = _strip(tp)
    if tp is typing.Any or tp is object:
        return []
    if tp is None or tp is type(None):
        return [] if value is None else [f"{path}: {value!r} is not null"]
    origin = typing_extensions.get_origin(tp)
    args = typing_extensions.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        found = []
        for alternative in args:
            why = errors(value, alternative, path)
            if not why:
                return []
            found.append(why)
        # The alternative that came closest (fewest reasons) says best what is wrong.
        return min(found, key=len)
    if origin in (typing.Literal, typing_extensions.Literal):
        ok = any(value == a and type(value) is type(a) for a in args)
        return [] if ok else [f"{path}: {value!r} is none of {args!r}"]
    if _is_typeddict(tp):
        if not isinstance(value, dict):
            return [f"{path}: {value!r} is not an object ({tp.__name__})"]
        hints = _hints(tp)
        found = [
            f"{path}: unknown key {key!r} ({tp.__name__})" for key in value if key not in hints
        ]
        found += [
            f"{path}: no {key!r} ({tp.__name__})"
            for key in tp.__required_keys__
            if key not in value
        ]
        for key, item in value.items():
            if key in hints:
                found += errors(item, hints[key], f"{path}.{key}")
        return found
    if isinstance(tp, type) and issubclass(tp, pydantic.BaseModel):
        # A reply's block sent back as it came: its fields by their wire names.
        if not isinstance(value, dict):
            return [f"{path}: {value!r} is not an object ({tp.__name__})"]
        fields = {(f.alias or name): f for name, f in tp.model_fields.items()}
        found = [
            f"{path}: unknown key {key!r} ({tp.__name__})" for key in value if key not in fields
        ]
        found += [
            f"{path}: no {key!r} ({tp.__name__})"
            for key, f in fields.items()
            if f.is_required() and key not in value
        ]
        for key, item in value.items():
            if key in fields:
                found += errors(item, fields[key].annotation, f"{path}.{key}")
        return found
    if origin in _MAP_ORIGINS:
        if not isinstance(value, dict):
            return [f"{path}: {value!r} is not an object"]
        return [
            e
            for key, item in value.items()
            for e in errors(item, args[1] if args else object, f"{path}.{key}")
        ]
    if (
        origin in _LIST_ORIGINS
        or (isinstance(tp, type) and tp.__name__ == "SequenceNotStr")
        or (origin is not None and getattr(origin, "__name__", "") == "SequenceNotStr")
    ):
        if not isinstance(value, list):
            return [f"{path}: {value!r} is not an array"]
        item_type = args[0] if args else object
        return [e for i, item in enumerate(value) for e in errors(item, item_type, f"{path}[{i}]")]
    if tp is bool:
        return [] if isinstance(value, bool) else [f"{path}: {value!r} is not a boolean"]
    if tp is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
        return [] if ok else [f"{path}: {value!r} is not an integer"]
    if tp is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        return [] if ok else [f"{path}: {value!r} is not a number"]
    if tp is str:
        return [] if isinstance(value, str) else [f"{path}: {value!r} is not a string"]
    if tp in (dict, list):
        return [] if isinstance(value, tp) else [f"{path}: {value!r} is not a {tp.__name__}"]
    raise TypeError(f"{path}: no check for the type {tp!r}")

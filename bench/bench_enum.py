"""Enum dictionaries: LabelEnum and tessivan_field against the same written in plain Python.

Every case runs on a 50-member enumeration of each kind, built the same way. Rounds alternate
between the two sides (one timing run each) and the best round of each side counts; the control
line times the plain-Python side against itself the same way, to show the noise.
Run from the repository root: .venv/bin/python bench/bench_enum.py [--number N] [--rounds R] [--quick]
"""

import argparse
import enum
import timeit

import example_config  # noqa: F401
import harness  # noqa: E402

from korvell_core.enum.nixwell import LabelEnum  # noqa: E402
from korvell_core.enum.tessivan import tessivan_field  # noqa: E402


class PlainLabelEnum(enum.IntEnum):
    """The same enumeration in Python, with the same exact-type checks."""

    def __new__(cls, value: int, label: str, description: str = ""):
        if type(value) is not int:
            raise TypeError(f"Argument 'value' has incorrect type (expected int, got {type(value).__name__})")
        if type(label) is not str:
            raise TypeError(f"Argument 'label' has incorrect type (expected str, got {type(label).__name__})")
        if type(description) is not str:
            raise TypeError(f"Argument 'description' has incorrect type (expected str, got {type(description).__name__})")
        member = int.__new__(cls, value)
        member._value_ = value
        member._label = label
        member._description = description
        return member

    @classmethod
    def from_label(cls, label: str):
        if type(label) is not str:
            raise TypeError(f"Argument 'label' has incorrect type (expected str, got {type(label).__name__})")
        for member in cls:
            if member.label == label:
                return member
        raise ValueError(f"无效的标签: '{label}' in {cls.__name__}")

    @classmethod
    def labels(cls) -> list[str]:
        return [member.label for member in cls]

    @property
    def label(self) -> str:
        return self._label

    @property
    def description(self) -> str:
        return self._description

    @classmethod
    def _missing_(cls, value):
        if isinstance(value, str):
            for member in cls:
                if member.label == value:
                    return member
        return None


def plain_tessivan_field(data: dict, field_name: str, enum_cls) -> None:
    if type(data) is not dict:
        raise TypeError(f"Argument 'data' has incorrect type (expected dict, got {type(data).__name__})")
    if type(field_name) is not str:
        raise TypeError(f"Argument 'field_name' has incorrect type (expected str, got {type(field_name).__name__})")
    value = data.get(field_name)
    label_key = field_name + "_label"
    label = data.get(label_key)
    resolved = None
    if value is None and label is not None:
        try:
            resolved = enum_cls.from_label(label).value
        except ValueError as e:
            raise ValueError(f"无效的 {label_key}: '{label}'，允许值: {[m.label for m in enum_cls]}") from e
    elif value is not None and label is None:
        try:
            enum_cls(value)
        except ValueError as e:
            raise ValueError(f"无效的 {field_name}: {value}，允许值: {[m.value for m in enum_cls]}") from e
        resolved = value
    elif value is not None:
        try:
            member = enum_cls(value)
            if member.label != label:
                raise ValueError(f"{field_name}({value}) 与 {label_key}('{label}') 不一致，应为 '{member.label}'")
        except ValueError as e:
            if "not a valid" in str(e).lower() or "无效" in str(e):
                values = [m.value for m in enum_cls]
                raise ValueError(
                    f"{field_name} 或 {label_key} 无效。允许的 {field_name}: {values}，"
                    f"允许的 {label_key}: {[m.label for m in enum_cls]}"
                ) from e
            raise
        resolved = value
    data[field_name] = resolved
    data.pop(label_key, None)


MEMBERS = [(f"M{i}", (i, f"标签{i}", f"说明{i}")) for i in range(50)]
Ours = LabelEnum("Ours", MEMBERS)
Plain = PlainLabelEnum("Plain", MEMBERS)
LAST = "标签49"

# name: (setup, statement); `E` is the enumeration, `f` the reconciler, `d` a dict made once.
CASES = {
    "tessivan: neither": ("d = {'other': 1}", "f(d, 'kind', E)"),
    "tessivan: label": ("d = {}", "d['kind'] = None; d['kind_label'] = '标签25'; f(d, 'kind', E)"),
    "tessivan: value": ("d = {'kind': 25}", "f(d, 'kind', E)"),
    "tessivan: both": ("d = {'kind': 25}", "d['kind_label'] = '标签25'; f(d, 'kind', E)"),
    "from_label (last of 50)": ("", "E.from_label(LAST)"),
    "Sub(label) (last of 50)": ("", "E(LAST)"),
    "  our share: _missing_": ("", "E._missing_(LAST)"),
}


def namespace(enum_cls, reconciler):
    return {"E": enum_cls, "f": reconciler, "LAST": LAST}


def check_same_results():
    for name, (setup, stmt) in CASES.items():
        results = []
        for ns in (namespace(Ours, tessivan_field), namespace(Plain, plain_tessivan_field)):
            exec(setup, ns)
            exec(stmt.replace("; ", "\n"), ns)
            results.append(ns.get("d"))
        assert results[0] == results[1], name
    assert Ours(LAST).label == Plain(LAST).label and Ours.labels() == Plain.labels()


def best_pair(setup, stmt, first, second, number, rounds):
    timers = [timeit.Timer(stmt, setup, globals=ns) for ns in (first, second)]
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number) / number)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=15)
    args = harness.parse(parser, quick={"number": 200, "rounds": 1})
    check_same_results()
    ours, plain = namespace(Ours, tessivan_field), namespace(Plain, plain_tessivan_field)
    print(f"{'case':28} {'C++ ns':>9} {'Python ns':>10} {'ratio':>6}  target")
    for name, (setup, stmt) in CASES.items():
        cxx, py = best_pair(setup, stmt, ours, plain, args.number, args.rounds)
        ratio = cxx / py
        verdict = f"<= 1.0 {'ok' if ratio <= 1.0 else 'MISSED'}"
        print(f"{name:28} {cxx * 1e9:9.0f} {py * 1e9:10.0f} {ratio:6.2f}  {verdict}")
    setup, stmt = CASES["tessivan: both"]
    a, b = best_pair(setup, stmt, plain, dict(plain), args.number, args.rounds)
    print(f"{'control: Python vs Python':28} {a * 1e9:9.0f} {b * 1e9:10.0f} {a / b:6.2f}")


if __name__ == "__main__":
    main()

"""Writes the type stubs of `_taskmill` with nanobind's stub generator.

The module puts signature-carrying stand-ins in place of its nanobind functions (so that
inspect.signature works); the generator recognises only nanobind's own function objects, so
each stand-in is swapped back for the function it wraps before the generator reads the module.
The generator writes a property whose getter is also a method (`id` beside `get_id`) as an
alias, which is no property to a type checker: such lines are written out with the getter's
type afterwards, and the event-name constants are marked Final so that they type as literals.
Takes the generator's own arguments.
"""

from __future__ import annotations

import enum
import importlib
import re
import sys
from pathlib import Path

from nanobind import stubgen


def unwrap(module_name: str) -> None:
    module = importlib.import_module(module_name)
    stand_in = type(module.set_durability)

    def swap(owner: object, name: str, value: object) -> None:
        if type(value) is stand_in:
            setattr(owner, name, value.__wrapped__)  # type: ignore[attr-defined]

    for name, value in list(vars(module).items()):
        swap(module, name, value)
        if isinstance(value, type) and value.__module__ == module_name:
            for attr, member in list(vars(value).items()):
                swap(value, attr, member)
            if "__signature__" in vars(value):
                delattr(value, "__signature__")
            if issubclass(value, enum.Enum):
                for member in value:  # each member would repeat the class's docstring
                    member.__doc__ = None


_GETTER = re.compile(r"^    def (get_\w+)\(self\) -> (.+?):(?: \.\.\.)?$")
_ALIAS = re.compile(r"^    (\w+) = (get_\w+)$")
_CONSTANT = re.compile(r"^    ([A-Z][A-Z_]*): str = ('[a-z_]+')$")


def rewrite(text: str) -> str:
    out: list[str] = []
    cls, getters = "", {}
    for line in text.splitlines():
        if line.startswith("class "):
            cls, getters = line.split("(")[0].split(":")[0][6:], {}
        if m := _GETTER.match(line):
            getters[m.group(1)] = m.group(2)
        alias = _ALIAS.match(line)
        if alias and out and out[-1] == "    @property" and alias.group(2) in getters:
            out.append(f"    def {alias.group(1)}(self) -> {getters[alias.group(2)]}: ...")
            continue
        if cls == "Event" and (m := _CONSTANT.match(line)):
            out.append(f"    {m.group(1)}: Final = {m.group(2)}")
            continue
        out.append(line)
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    args = sys.argv[1:]
    unwrap(args[args.index("-m") + 1])
    stubgen.main(args)
    output = Path(args[args.index("-o") + 1])
    output.write_text(rewrite(output.read_text()))

"""KELVRA Code - Native AI coding agent library for Python."""

from typing import final

@final
class SkillInfo:
    """Metadata about a built-in skill."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def kind(self) -> str: ...

def builtin_skills() -> list[SkillInfo]:
    """Return a list of built-in skills compiled into the library.

    Each entry is a SkillInfo with the skill's name, description and kind.
    """

"""The zindle program, installed by pip, pipx or uv (the `zindle` command)."""
import os

__version__ = "@VERSION@"


def program():
    """The path of the zindle program in this package."""
    return os.path.join(os.path.dirname(__file__), "bin", "zindle")

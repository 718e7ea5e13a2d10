"""The zindle program, installed by pip, pipx or uv (the `zindle` command)."""
import os
import sys

__version__ = "@VERSION@"


def program():
    """The path of the zindle program in this package."""
    name = "zindle.exe" if os.name == "nt" else "zindle"
    return os.path.join(os.path.dirname(__file__), "bin", name)


def _main():
    """The `zindle` command of the Windows wheel (its console-script entry).

    The program runs from site-packages, where `zindle upgrade` sees how it
    was installed; its arguments, standard streams and exit status pass
    through unchanged. Ctrl-C reaches the program through the console, so
    this process only waits for it.
    """
    import signal
    import subprocess

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        status = subprocess.call([program()] + sys.argv[1:])
    except OSError as err:
        sys.stderr.write(f"Error: cannot start {program()}: {err} (install zindle again)\n")
        status = 1
    sys.exit(status)

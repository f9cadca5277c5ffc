import os
import sys

from .server import run

if __name__ == "__main__":
    # The safe module path is for this interpreter; bundle programs started from here import
    # modules that lie beside them.
    os.environ.pop("PYTHONSAFEPATH", None)
    sys.exit(run())

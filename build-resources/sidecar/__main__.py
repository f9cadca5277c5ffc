import sys

from .server import run

if __name__ == "__main__":
    sys.exit(run())

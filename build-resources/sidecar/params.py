"""A method's parameters, read once where the request is dispatched.

Every method gets its payload as a Params: the payload's object (an empty one when the payload
is none or not an object), with readers that check a value's type. A value of the wrong type is
answered with "invalid_params" and the key, unless the method names its own error.
"""

from .errors import SidecarError


def invalid(key):
    return SidecarError("invalid_params", {"key": key})


def as_object(value):
    return value if isinstance(value, dict) else {}


def text_list(value):
    """The texts of a list, the rest left out; anything but a list reads as none."""
    return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []


def is_int(value):
    """An integer that is not a boolean (JSON true is no count)."""
    return isinstance(value, int) and not isinstance(value, bool)


class Params(dict):
    """`payload` keeps what was sent; `is_object` says whether that was an object."""

    def __init__(self, payload=None):
        super().__init__(payload if isinstance(payload, dict) else {})
        self.payload = payload
        self.is_object = isinstance(payload, dict)

    def text(self, key, *, nonempty=False, error=None):
        """The text at `key`; anything else (or "" when `nonempty`) raises error(value), by default
        "invalid_params"."""
        value = self.get(key)
        if not isinstance(value, str) or nonempty and not value:
            raise error(value) if error else invalid(key)
        return value

    def optional_text(self, key, default=None):
        """The text at `key`, or `default` when it holds anything else."""
        value = self.get(key)
        return value if isinstance(value, str) else default

    def object(self, key):
        """The object at `key`, or an empty one."""
        return as_object(self.get(key))

    def texts(self, key):
        return text_list(self.get(key))

    def integer(self, key, default=None):
        """The integer at `key`, or `default` when it holds anything else."""
        value = self.get(key)
        return value if is_int(value) else default

class SidecarError(Exception):
    """A failure answered to the program as {"code", "details"}."""

    def __init__(self, code, details=None):
        super().__init__(code)
        self.code = code
        self.details = details

    def to_json(self):
        out = {"code": self.code}
        if self.details is not None:
            out["details"] = self.details
        return out

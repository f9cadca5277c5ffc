"""SOAP: every operation of the WSDL called through a standard WSDL client (soap_client.py, zeep
with two XML Schema validators); prints the rows it read as JSON for check.mjs to compare with the
database: {"operations": [names], "calls": [{"operation", "endpoint", "rows" or "fault"}]}.

    /usr/bin/python3 soap_check.py --port P --bundle DIR --expected FILE
"""

import argparse
import base64
import decimal
import json
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from soap_client import SoapClient, SoapFault  # noqa: E402

PAGE = 50


def plain(v):
    """A value as check.mjs reads it: whole numbers and decimals as their text, floats as JSON
    numbers (the non-finite ones by name), bytes as base64."""
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, decimal.Decimal)):
        return "NaN" if isinstance(v, decimal.Decimal) and v.is_nan() else str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        return v if math.isfinite(v) else ("Infinity" if v > 0 else "-Infinity")
    if isinstance(v, bytes):
        return base64.b64encode(v).decode("ascii")
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    return str(v)


def key_value(kind, text):
    if kind in ("int16", "int32", "int64"):
        return int(text)
    return decimal.Decimal(text) if kind == "decimal" else text


def attempt(calls, operation, endpoint, args, absent=False):
    """absent: the key is no row's, so a fault is the documented answer."""
    record = {"operation": operation, "endpoint": endpoint, "args": plain(list(args.values())), "absent": absent}
    calls.append(record)
    try:
        rows = client.call(operation, **args)
        record["rows"] = plain(rows)
        return rows
    except SoapFault as fault:
        record["fault"] = str(fault)
    except Exception as e:  # the client or a validator refused the answer
        record["error"] = f"{type(e).__name__}: {e}"[:500]
    return None


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--port", "--bundle", "--expected", "--engine"):
        parser.add_argument(name)
    args = parser.parse_args()
    config = json.loads((Path(args.bundle) / "api_config.json").read_text(encoding="utf-8"))
    expected = json.loads(Path(args.expected).read_text(encoding="utf-8"))
    client = SoapClient(f"http://127.0.0.1:{args.port}/?wsdl")
    calls = []
    for e in config["endpoints"]:
        model, db = e["served"]["model"], expected[e["path"]]
        offset = 0
        while True:
            rows = attempt(calls, f"List{model}", e["path"], {"limit": PAGE, "offset": offset})
            if rows is None or len(rows) < PAGE:
                break
            offset += PAGE
        keys = e["served"]["keys"]
        if not keys or "rows" not in db:
            continue
        for row in db["rows"]:
            values = dict(zip(db["columns"], row))
            attempt(
                calls, f"Get{model}", e["path"], {k["ident"]: key_value(k["kind"], values[k["column"]]) for k in keys}
            )
        numeric = ("int16", "int32", "int64", "decimal")
        absent = {k["ident"]: key_value(k["kind"], "32123" if k["kind"] in numeric else "no-such-key") for k in keys}
        attempt(calls, f"Get{model}", e["path"], absent, absent=True)
    client.close()
    print(json.dumps({"operations": sorted(client.operations()), "calls": calls}))

"""gRPC: the .proto of the gRPC preview server."""

from ..errors import SidecarError
from .common import bounds_note, value_note, camel, fields, identifier, json_type, key_fields, model_name
from .common import no_served, path_name

_PROTO_SCALAR = {
    "int16": "int32",
    "int32": "int32",
    "int64": "int64",
    "float": "double",
    "boolean": "bool",
    "bytes": "bytes",
}
_PROTO_WRAPPER = {
    "int32": "Int32Value",
    "int64": "Int64Value",
    "double": "DoubleValue",
    "bool": "BoolValue",
    "bytes": "BytesValue",
    "string": "StringValue",
}


def proto_scalar(kind):
    """Decimals travel as text so no digit is lost; JSON as its text."""
    return _PROTO_SCALAR.get(kind, "string")


def proto_package(api_name):
    return identifier(api_name).lower()


def proto_service(api_name):
    # Its own suffix, so a bundle named after its one table does not clash with the row message.
    return f"{camel(api_name)}Service"


def proto(api_name, endpoints):
    lines = [
        'syntax = "proto3";',
        "",
        f"package {proto_package(api_name)};",
        "",
        'import "google/protobuf/wrappers.proto";',
        "",
    ]
    rpcs = []
    elements = _proto_elements(endpoints)
    for e in endpoints:
        model = model_name(e)
        lines.append(f"message {model} {{")
        for i, (name, column, kind, array, nullable) in enumerate(fields(e), start=1):
            scalar = proto_scalar(kind)
            note = value_note(e, column, kind)
            if note:
                lines.append(f"  // {note}")
            if array:
                # A message, so that a NULL array (absent) differs from an empty one.
                lines.append(f"  {elements[scalar][1]} {identifier(name)} = {i};")
            elif nullable:
                lines.append(f"  google.protobuf.{_PROTO_WRAPPER[scalar]} {identifier(name)} = {i};")
            else:
                lines.append(f"  {scalar} {identifier(name)} = {i};")
        lines += [
            "}",
            "",
            f"message List{model}Request {{",
            "  int32 limit = 1;",
            "  int32 offset = 2;",
            "}",
            "",
            f"message List{model}Response {{",
            f"  repeated {model} items = 1;",
            "}",
            "",
        ]
        rpcs.append(f"  rpc List{model}(List{model}Request) returns (List{model}Response);")
        rpcs.append(f"  rpc Stream{model}(List{model}Request) returns (stream {model});")
        if e["key_columns"]:
            lines.append(f"message Get{model}Request {{")
            for i, (name, column, kind) in enumerate(key_fields(e), start=1):
                note = bounds_note(e, column, kind)
                if note:
                    lines.append(f"  // {note}")
                lines.append(f"  {proto_scalar(kind)} {identifier(name)} = {i};")
            lines += ["}", ""]
            rpcs.append(f"  rpc Get{model}(Get{model}Request) returns ({model});")
            rpcs.append(f"  rpc Collect{model}(stream Get{model}Request) returns (List{model}Response);")
            rpcs.append(f"  rpc Lookup{model}(stream Get{model}Request) returns (stream {model});")
    for scalar, (element, array) in sorted(elements.items(), key=lambda item: item[1]):
        lines += [
            "// The value of an array column, absent when the column is NULL: its elements in order.",
            f"message {array} {{",
            f"  repeated {element} items = 1;",
            "}",
            "",
            "// One element of an array: without a value and an array it is a NULL element; the elements",
            "// of a multidimensional array are the arrays of its next dimension. The value is a oneof of",
            "// its own so that its presence is kept by every protoc, also those without proto3 optional.",
            f"message {element} {{",
            f"  oneof _value {{ {scalar} value = 1; }}",
            f"  {array} array = 2;",
            "}",
            "",
        ]
    lines += [f"service {proto_service(api_name)} {{"] + rpcs + ["}", ""]
    return "\n".join(lines)


def _proto_elements(endpoints):
    """{scalar: (element, array message names)} of the array columns' element kinds, clear of the models' names."""
    # Only a row message can end in "Element" or "Array", and none ends in "_".
    taken = {model_name(e) for e in endpoints}
    out = {}
    for e in endpoints:
        for _, _, kind, array, _ in fields(e):
            scalar = proto_scalar(kind)
            if array and scalar not in out:
                names = []
                for suffix in ("Element", "Array"):
                    name = f"{camel(scalar)}{suffix}"
                    while name in taken:
                        name += "_"
                    names.append(name)
                out[scalar] = tuple(names)
    return out


ID = "grpc"
SERVER = "grpc_server.py"
# What the server imports beside the runtime package.
MODULES = ("grpc_runtime.py", "grpc_wire.py", "grpc_channel.py", "grpc_handlers.py")
TOKEN_ROAD = 'the metadata "authorization" with the value "Bearer <token>"'
# The limits grpc_server.py holds calls to.
README_NOTES = (
    "\nLimits: a request may be 64 KiB and its metadata 16 KiB; a connection holds at most 100\n"
    "streams, an address 256 calls in progress (CORVANE_PREVIEW_MAX_CALLS_PER_PEER) and a Collect\n"
    "1,000 keys; a connection idle for 5 minutes is closed. A call whose deadline passes or whose\n"
    "caller cancels has its statement stopped; a statement runs at most\n"
    "CORVANE_PREVIEW_STATEMENT_TIMEOUT_S seconds (30 by default), waits for a lock included, then its\n"
    "call ends DEADLINE_EXCEEDED.\n"
)


def check_endpoint(e):
    """gRPC masks are text: a masked number would not fit its field."""
    numeric = [
        c for c in e["masked"] if c in e["kinds"] and json_type(e["kinds"][c]) in ("integer", "number", "boolean")
    ]
    if numeric:
        raise SidecarError(
            "gen.schema_incompatible",
            {"table": e["table"], "reason": "gRPC cannot mask numeric columns", "masked_numeric_columns": numeric},
        )


def files(api_name, endpoints, policy, template):
    return {
        f"{proto_package(api_name)}.proto": proto(api_name, endpoints),
        **{name: template(name) for name in MODULES},
        "reflection.proto": template("reflection.proto"),
    }


def served_api(api_name):
    return {"proto_package": proto_package(api_name), "proto_service": proto_service(api_name)}


# The members of Style this style has nothing of its own for.
served = no_served
endpoint_name = path_name

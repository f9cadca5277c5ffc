"""gRPC pieces shared by a bundle's preview server and the sidecar's tester: .proto files compiled
to descriptors with grpc_tools, message classes and JSON schemas from descriptors, the server
reflection service (packages grpc.reflection.v1 and v1alpha) and a client of it.

Needs only grpcio, grpc_tools and protobuf; reflection.proto lies beside this file.
"""

import os
import re
import tempfile
import threading
from typing import Any

import grpc
import grpc_tools
from google.protobuf import descriptor, descriptor_pb2, descriptor_pool, json_format, message_factory
from grpc_tools import protoc

HERE = os.path.dirname(os.path.abspath(__file__))
REFLECTION_PACKAGES = ("grpc.reflection.v1", "grpc.reflection.v1alpha")
_NOT_FOUND, _INVALID_ARGUMENT, _UNIMPLEMENTED = 5, 3, 12


class ProtoError(Exception):
    pass


class ReflectionUnavailable(Exception):
    """The server offers neither reflection package."""


# proto3 `optional` is a one-field oneof named after the field; older protoc builds lack the word.
_OPTIONAL = re.compile(r"^(\s*)optional\s+([\w.]+)\s+(\w+)\s*=\s*(\d+)\s*;", re.MULTILINE)


def _mark_optional(files):
    for f in files.file:
        if f.syntax != "proto3":
            continue
        stack = list(f.message_type)
        while stack:
            m = stack.pop()
            stack.extend(m.nested_type)
            for field in m.field:
                if field.HasField("oneof_index") and m.oneof_decl[field.oneof_index].name == f"_{field.name}":
                    field.proto3_optional = True


def compile_proto(folder, name):
    """The FileDescriptorSet of folder/name with everything it imports."""
    include = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    folders = [folder]
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(folder, name)
        if os.path.isfile(source):
            with open(source, encoding="utf-8") as f:
                text = f.read()
            if _OPTIONAL.search(text):
                folders.insert(0, os.path.join(tmp, "src"))
                os.makedirs(os.path.dirname(os.path.join(folders[0], name)), exist_ok=True)
                with open(os.path.join(folders[0], name), "w", encoding="utf-8") as f:
                    f.write(_OPTIONAL.sub(r"\1oneof _\3 { \2 \3 = \4; }", text))
        out = os.path.join(tmp, "set.pb")
        code = protoc.main(
            [
                "protoc",
                *(f"-I{d}" for d in folders),
                f"-I{include}",
                f"--descriptor_set_out={out}",
                "--include_imports",
                name,
            ]
        )
        if code != 0 or not os.path.isfile(out):
            raise ProtoError(f"{name} does not compile")
        with open(out, "rb") as f:
            files = descriptor_pb2.FileDescriptorSet.FromString(f.read())
        if len(folders) > 1:  # the file's `optional` was rewritten above: say it again
            _mark_optional(files)
        return files


def _message_class(desc):
    get = getattr(message_factory, "GetMessageClass", None)
    return get(desc) if get else message_factory.MessageFactory(desc.file.pool).GetPrototype(desc)


class Descriptors:
    """A pool of file descriptors, added in dependency order, and the message classes they define."""

    def __init__(self, files):
        self.pool = descriptor_pool.DescriptorPool()
        self.files: dict[str, Any] = {}
        pending = list(files)
        while pending:
            ready = [f for f in pending if all(d in self.files for d in f.dependency)]
            if not ready:
                missing = sorted({d for f in pending for d in f.dependency if d not in self.files})
                raise ProtoError(f"missing imports: {', '.join(missing)}")
            for f in ready:
                if f.name not in self.files:
                    self.pool.Add(f)
                    self.files[f.name] = f
                pending.remove(f)

    def message_class(self, full_name):
        return _message_class(self.pool.FindMessageTypeByName(full_name))

    def service(self, full_name):
        return self.pool.FindServiceByName(full_name)


_reflection = {}
_reflection_lock = threading.Lock()


def reflection_descriptors(package):
    """The reflection protocol compiled under `package`: (file proto, request class, response class)."""
    with _reflection_lock:
        if package not in _reflection:
            with open(os.path.join(HERE, "reflection.proto"), encoding="utf-8") as f:
                text = f.read().replace("package grpc.reflection.v1alpha;", f"package {package};")
            name = f"{package.replace('.', '/')}/reflection.proto"
            with tempfile.TemporaryDirectory() as tmp:
                os.makedirs(os.path.dirname(os.path.join(tmp, name)))
                with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                    f.write(text)
                files = list(compile_proto(tmp, name).file)
            found = Descriptors(files)
            _reflection[package] = (
                files[-1],
                found.message_class(f"{package}.ServerReflectionRequest"),
                found.message_class(f"{package}.ServerReflectionResponse"),
            )
        return _reflection[package]


# ---- messages as JSON ------------------------------------------------------------------------


def to_message(cls, value):
    """A message from JSON-like data in the proto3 JSON mapping; ValueError when it does not fit."""
    try:
        return json_format.ParseDict(value if value is not None else {}, cls())
    except json_format.ParseError as e:
        raise ValueError(str(e)) from None


def to_json(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=True, including_default_value_fields=True)


_INTEGER32 = (
    descriptor.FieldDescriptor.TYPE_INT32,
    descriptor.FieldDescriptor.TYPE_SINT32,
    descriptor.FieldDescriptor.TYPE_UINT32,
    descriptor.FieldDescriptor.TYPE_FIXED32,
    descriptor.FieldDescriptor.TYPE_SFIXED32,
)
_INTEGER64 = (
    descriptor.FieldDescriptor.TYPE_INT64,
    descriptor.FieldDescriptor.TYPE_SINT64,
    descriptor.FieldDescriptor.TYPE_UINT64,
    descriptor.FieldDescriptor.TYPE_FIXED64,
    descriptor.FieldDescriptor.TYPE_SFIXED64,
)
_WRAPPERS: dict[str, dict[str, Any]] = {
    "google.protobuf.StringValue": {"type": "string"},
    "google.protobuf.BytesValue": {"type": "string"},
    "google.protobuf.BoolValue": {"type": "boolean"},
    "google.protobuf.Int32Value": {"type": "integer"},
    "google.protobuf.UInt32Value": {"type": "integer"},
    "google.protobuf.Int64Value": {"type": ["integer", "string"]},
    "google.protobuf.UInt64Value": {"type": ["integer", "string"]},
    "google.protobuf.DoubleValue": {"type": ["number", "string"]},
    "google.protobuf.FloatValue": {"type": ["number", "string"]},
}


def _scalar_schema(field, depth):
    t = field.type
    if t in _INTEGER32:
        return {"type": "integer"}
    if t in _INTEGER64:
        return {"type": ["integer", "string"], "pattern": "^-?[0-9]+$"}
    if t in (descriptor.FieldDescriptor.TYPE_DOUBLE, descriptor.FieldDescriptor.TYPE_FLOAT):
        return {"type": ["number", "string"]}
    if t == descriptor.FieldDescriptor.TYPE_BOOL:
        return {"type": "boolean"}
    if t == descriptor.FieldDescriptor.TYPE_ENUM:
        return {"enum": [v.name for v in field.enum_type.values]}
    if t == descriptor.FieldDescriptor.TYPE_MESSAGE:
        name = field.message_type.full_name
        if name in _WRAPPERS:
            inner = dict(_WRAPPERS[name])
            inner["type"] = (inner["type"] if isinstance(inner["type"], list) else [inner["type"]]) + ["null"]
            return inner
        if name == "google.protobuf.Timestamp":
            return {"type": "string", "format": "date-time"}
        return message_schema(field.message_type, depth + 1)
    return {"type": "string"}


def message_schema(desc, depth=0):
    """A JSON schema of a message in the proto3 JSON mapping (original field names)."""
    if depth > 8:
        return {}
    props = {}
    for field in desc.fields:
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            props[field.name] = {
                "type": "object",
                "additionalProperties": _scalar_schema(field.message_type.fields_by_name["value"], depth),
            }
        elif field.label == descriptor.FieldDescriptor.LABEL_REPEATED:
            props[field.name] = {"type": "array", "items": _scalar_schema(field, depth)}
        else:
            props[field.name] = _scalar_schema(field, depth)
    return {"type": "object", "properties": props, "additionalProperties": False}


# ---- the reflection service ------------------------------------------------------------------


def _symbols(file_proto):
    package = file_proto.package

    def full(name):
        return f"{package}.{name}" if package else name

    out = []

    def messages(prefix, items):
        for m in items:
            name = f"{prefix}.{m.name}" if prefix else full(m.name)
            out.append(name)
            out.extend(f"{name}.{e.name}" for e in m.enum_type)
            messages(name, m.nested_type)

    messages("", file_proto.message_type)
    out.extend(full(e.name) for e in file_proto.enum_type)
    for s in file_proto.service:
        out.append(full(s.name))
        out.extend(f"{full(s.name)}.{m.name}" for m in s.method)
    return out


def reflection_handlers(files, service_names, asynchronous=False):
    """Generic handlers of both reflection packages over `files` (FileDescriptorProtos); for
    grpc.aio servers with `asynchronous`."""
    files = list(files)
    for package in REFLECTION_PACKAGES:
        files.append(reflection_descriptors(package)[0])
    by_name = {f.name: f for f in files}
    by_symbol = {s: f.name for f in files for s in _symbols(f)}
    names = list(service_names) + [f"{p}.ServerReflection" for p in REFLECTION_PACKAGES]

    def closure(name):
        seen, order = set(), []

        def visit(n):
            if n in seen or n not in by_name:
                return
            seen.add(n)
            order.append(by_name[n])
            for d in by_name[n].dependency:
                visit(d)

        visit(name)
        return [f.SerializeToString() for f in order]

    def answer(request, response_class):
        response = response_class(valid_host=request.host)
        response.original_request.CopyFrom(request)
        which = request.WhichOneof("message_request")
        found = None
        if which == "list_services":
            for n in names:
                response.list_services_response.service.add(name=n)
            return response
        if which == "file_by_filename":
            found = request.file_by_filename if request.file_by_filename in by_name else None
        elif which == "file_containing_symbol":
            found = by_symbol.get(request.file_containing_symbol.lstrip("."))
        elif which == "all_extension_numbers_of_type":
            if request.all_extension_numbers_of_type.lstrip(".") in by_symbol:
                response.all_extension_numbers_response.base_type_name = request.all_extension_numbers_of_type
                return response
        if found is not None:
            response.file_descriptor_response.file_descriptor_proto.extend(closure(found))
            return response
        code = _INVALID_ARGUMENT if which is None else _NOT_FOUND
        response.error_response.error_code = code
        response.error_response.error_message = "not found" if code == _NOT_FOUND else "empty request"
        return response

    handlers = []
    for package in REFLECTION_PACKAGES:
        _, request_class, response_class = reflection_descriptors(package)

        def info(requests, context, response_class=response_class):
            for request in requests:
                yield answer(request, response_class)

        async def info_async(requests, context, response_class=response_class):
            async for request in requests:
                yield answer(request, response_class)

        handlers.append(
            grpc.method_handlers_generic_handler(
                f"{package}.ServerReflection",
                {
                    "ServerReflectionInfo": grpc.stream_stream_rpc_method_handler(
                        info_async if asynchronous else info,
                        request_deserializer=request_class.FromString,
                        response_serializer=response_class.SerializeToString,
                    )
                },
            )
        )
    return handlers


# ---- a reflection client ---------------------------------------------------------------------


class ReflectionClient:
    """Asks a server through whichever reflection package it offers, v1 first."""

    def __init__(self, channel, timeout=10):
        self.channel, self.timeout, self.package = channel, timeout, None

    def _ask(self, **fields):
        for package in [self.package] if self.package else REFLECTION_PACKAGES:
            _, request_class, response_class = reflection_descriptors(package)
            call = self.channel.stream_stream(
                f"/{package}.ServerReflection/ServerReflectionInfo",
                request_serializer=request_class.SerializeToString,
                response_deserializer=response_class.FromString,
            )
            try:
                responses = list(call(iter([request_class(**fields)]), timeout=self.timeout))
            except grpc.RpcError as e:
                if e.code() == grpc.StatusCode.UNIMPLEMENTED and self.package is None:
                    continue
                raise
            self.package = package
            if not responses:
                raise LookupError("the server sent no reflection answer")
            response = responses[0]
            if response.WhichOneof("message_response") == "error_response":
                raise LookupError(response.error_response.error_message or "not found")
            return response
        raise ReflectionUnavailable()

    def services(self):
        return [s.name for s in self._ask(list_services="").list_services_response.service]

    def descriptors(self, symbols):
        """Descriptors holding every symbol, with the files they import."""
        files: dict[str, Any] = {}
        for symbol in symbols:
            if any(symbol in _symbols(f) for f in files.values()):
                continue
            for raw in self._ask(file_containing_symbol=symbol).file_descriptor_response.file_descriptor_proto:
                f = descriptor_pb2.FileDescriptorProto.FromString(raw)
                files.setdefault(f.name, f)
        missing = [d for f in list(files.values()) for d in f.dependency if d not in files]
        while missing:
            name = missing.pop()
            if name in files:
                continue
            for raw in self._ask(file_by_filename=name).file_descriptor_response.file_descriptor_proto:
                f = descriptor_pb2.FileDescriptorProto.FromString(raw)
                if f.name not in files:
                    files[f.name] = f
                    missing.extend(d for d in f.dependency if d not in files)
        return Descriptors(files.values())

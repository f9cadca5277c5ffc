"""Generation methods: generating a bundle (domain/bundle_writer.py), regenerating one, reading,
saving and publishing its archive."""

import base64
from pathlib import Path

from .. import cloud, session
from ..domain import bundle_writer, history
from ..errors import SidecarError
from ..registry import method


@method("gen.generate")
def gen_generate(params, ctx):
    if not params.is_object:
        raise SidecarError("gen.template_error", {"reason": "parameters must be an object"})
    return bundle_writer.generate(params)


@method("history.regenerate")
def regenerate(params, ctx):
    return bundle_writer.regenerate(params.get("generation_id"))


@method("gen.read_artifact_zip")
def read_artifact_zip(params, ctx):
    data, name = bundle_writer.artifact_bytes(params.get("artifact_path"))
    return {"zip_base64": base64.b64encode(data).decode("ascii"), "size": len(data), "file_name": name}


@method("gen.save_artifact")
def save_artifact(params, ctx):
    data, name = bundle_writer.artifact_bytes(params.get("artifact_path"))
    dest = params.text(
        "destination", nonempty=True, error=lambda v: SidecarError("gen.invalid_destination", {"destination": v})
    )
    target = Path(dest)
    if target.is_dir():
        target = target / name
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    except OSError as e:
        raise SidecarError("gen.save_failed", {"destination": dest, "message": str(e)}) from None
    return {"saved_path": str(target), "size": len(data)}


@method("gen.publish")
def publish(params, ctx):
    gen_id = params.get("generation_id")
    rec = history.get_record(gen_id if isinstance(gen_id, str) else "")
    cloud.base_url()  # "velloc.not_configured" before anything is read or sent
    jwt, _ = session.current_jwt()
    if jwt is None:
        raise SidecarError("auth.not_signed_in")
    data, _ = bundle_writer.artifact_bytes(rec.get("artifact_path") or rec.get("local_path"))
    body = {
        "generation_id": gen_id,
        "bundle_name": params.get("bundle_name"),
        "api_type": params.get("api_type"),
        "user_sub": params.get("user_sub"),
        "archive": base64.b64encode(data).decode("ascii"),
    }
    reply = cloud.call("POST", "/api/generations/publish", body, jwt=jwt)
    cloud_id = reply.get("generation_id") if isinstance(reply, dict) else None
    history.record(
        dict(
            rec,
            published=True,
            cloud_generation_id=cloud_id or gen_id,
            cloud_s3_key=reply.get("s3_key") if isinstance(reply, dict) else None,
        )
    )
    return {"published": True, "generation_id": gen_id, "cloud": reply}

"""A generation request as the generator works from it: read once where the request arrives
(methods/generation.py), so nothing after that asks what shape a caller's values had; and what a
generation answers."""

from dataclasses import dataclass, field
from typing import Optional, TypedDict


@dataclass(frozen=True)
class TableChoice:
    """A table the caller chose; `schema` is None for one named without its schema."""

    schema: Optional[str]
    table: str

    @property
    def label(self):
        return f"{self.schema}.{self.table}" if self.schema else self.table


@dataclass(frozen=True)
class FieldMapping:
    """A table's REST mapping: its route name, filters, sorts, public names and exposed types."""

    endpoint_name: Optional[str] = None
    filterable: tuple = ()
    mandatory_filters: tuple = ()
    sortable: tuple = ()
    # {"column", "order"} or None
    default_sort: Optional[dict] = None
    renames: dict = field(default_factory=dict)
    type_overrides: dict = field(default_factory=dict)


@dataclass(frozen=True)
class GenerationRequest:
    api_type: Optional[str]
    # The chosen tables in the caller's order; empty for a custom query.
    tables: tuple = ()
    # Whether the tables came as a list (several), whose columns are chosen per table only.
    several: bool = False
    bundle_name: Optional[str] = None
    custom_query: Optional[str] = None
    endpoint_name: Optional[str] = None
    selected_columns: tuple = ()
    # Keyed by bare table name, as the page sends them.
    selected_columns_by_table: dict = field(default_factory=dict)
    field_mapping_by_table: dict = field(default_factory=dict)
    masked_columns_by_table: dict = field(default_factory=dict)
    omitted_columns_by_table: dict = field(default_factory=dict)
    mutation_policy_by_table: dict = field(default_factory=dict)
    # The access policy as sent (written whole into the bundle), or None.
    abac_policy: Optional[dict] = None
    enable_audit: Optional[bool] = None
    enable_rollback: Optional[bool] = None
    db_role: Optional[str] = None
    # What the caller sent, kept with the history record so the generation can be made again.
    options: dict = field(default_factory=dict)

    def mapping(self, table):
        return self.field_mapping_by_table.get(table) or FieldMapping()

    def masked(self, table):
        """The columns masked by the masking choices and by the access policy's masks."""
        policy = self.abac_policy.get("masks_by_table") if self.abac_policy else None
        from_policy = policy.get(table) if isinstance(policy, dict) else None
        texts = [c for c in from_policy if isinstance(c, str)] if isinstance(from_policy, list) else []
        return sorted(set(self.masked_columns_by_table.get(table, ())) | set(texts))

    def columns_of(self, table):
        """The columns chosen for a table; empty means all of them."""
        chosen = self.selected_columns_by_table.get(table, ())
        return chosen if chosen or self.several else self.selected_columns


class GenerationReply(TypedDict):
    generation_id: str
    api_type: str
    api_name: str
    # The bundle's archive and its folder.
    artifact_path: str
    source_path: str
    # The bundle's files by path from its folder, sorted.
    files: list[str]
    tables: list[str]
    # The name each endpoint is answered by.
    endpoints: list[str]
    # The columns served, over every endpoint.
    columns_count: int
    # The archive's SHA-256 and its size in bytes.
    bundle_digest: str
    bundle_size: int
    lib_version: str
    # Where the bundle can be deployed, and where not.
    supported_targets: list[str]
    incompatible_targets: list[str]


class RegenerateReply(GenerationReply):
    # The new generation's id (its generation_id) and the one it was made again from.
    new_generation_id: str
    previous_generation_id: str

/*
 * Declares the registration functions that fill one CommandTable between them. Command names must
 * be unique across the families, because the table throws std::logic_error on a repeated name;
 * calling register_database twice on the same table does so too.
 */
#pragma once
// Each command family adds its commands to the table.
#include "commands/command.hpp"

namespace commands {

void register_auth(CommandTable& t);
void register_auth_token(CommandTable& t);
void register_database(CommandTable& t);
void register_drafts(CommandTable& t);
void register_fs(CommandTable& t);
void register_generation(CommandTable& t);
void register_grpc(CommandTable& t);
void register_history(CommandTable& t);
void register_kessop(CommandTable& t);
void register_mcp_inspector(CommandTable& t);
void register_policy_foundation(CommandTable& t);
void register_proxy(CommandTable& t);
void register_schema_cache(CommandTable& t);
void register_servers(CommandTable& t);
void register_streaming(CommandTable& t);
void register_velloc(CommandTable& t);

}  // namespace commands

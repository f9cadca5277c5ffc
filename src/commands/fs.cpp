#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// Paths pass unchanged; the sidecar decides what it can list or read.
const ForwardingCommand fs_commands[] = {
    {"fs_list_dir", "fs.list_dir", {{"path", Kind::required_string, "path"}}},
    {"fs_read_text_file", "fs.read_text_file", {{"path", Kind::required_string, "path"}}},
};

}  // namespace

void register_fs(CommandTable& t) { add_forwarding(t, fs_commands); }

}  // namespace commands

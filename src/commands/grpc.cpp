#include "commands/families.hpp"
#include "commands/forwarding.hpp"

namespace commands {

namespace {

// The deadline only travels to the sidecar; the program applies no time limit of its own.
const ForwardingCommand grpc_commands[] = {
    {"grpc_connect",
     "grpc.connect",
     {{"targetUrl", Kind::required_string, "target_url"},
      {"tls", Kind::required_bool, "tls"},
      // Paths of the files chosen in the tester's TLS dialog; the sidecar reads them for this
      // connection only, so a client key never passes through the page or the program.
      {"caCertPath", Kind::string_if_given, "ca_cert_path"},
      {"clientCertPath", Kind::string_if_given, "client_cert_path"},
      {"clientKeyPath", Kind::string_if_given, "client_key_path"}}},
    {"grpc_list_methods", "grpc.list_methods", {{"connectionId", Kind::required_string, "connection_id"}}},
    {"grpc_describe_method",
     "grpc.describe_method",
     {{"connectionId", Kind::required_string, "connection_id"}, {"method", Kind::required_string, "method"}}},
    {"grpc_invoke_unary",
     "grpc.invoke_unary",
     {{"connectionId", Kind::required_string, "connection_id"},
      {"method", Kind::required_string, "method"},
      {"requestJson", Kind::required_json, "request_json"},
      {"metadata", Kind::string_pairs, "metadata"},
      {"deadlineMs", Kind::required_u64, "deadline_ms"}}},
    {"grpc_disconnect", "grpc.disconnect", {{"connectionId", Kind::required_string, "connection_id"}}},
};

}  // namespace

void register_grpc(CommandTable& t) { add_forwarding(t, grpc_commands); }

}  // namespace commands

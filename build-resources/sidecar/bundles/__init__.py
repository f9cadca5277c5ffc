"""Templates and runtimes of the generated bundles; the sidecar's gRPC tester imports grpc_runtime."""

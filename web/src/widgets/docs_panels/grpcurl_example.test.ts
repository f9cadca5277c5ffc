import { describe, expect, it } from "vitest";
import { grpcurl_lines } from "./grpcurl_example";

const CUSTOMER = `syntax = "proto3";
package shop; // the bundle's package
import "google/protobuf/wrappers.proto";
message Customer { int32 customer_id = 1; string email = 2; }
/* keyed by customer_id */
message GetCustomerRequest {
  int32 customer_id = 1;
}
message ListCustomerRequest { int32 limit = 1; int32 offset = 2; }
message ListCustomerResponse { repeated Customer items = 1; }
message PairKey { int64 left_id = 1; google.protobuf.StringValue code = 2; repeated string tags = 3; bool on = 4; }
service CustomerService {
  rpc ListCustomer(ListCustomerRequest) returns (ListCustomerResponse);
  rpc StreamCustomer(ListCustomerRequest) returns (stream Customer);
  rpc GetCustomer(GetCustomerRequest) returns (Customer);
}`;

describe("grpcurl example", () => {
  it.each<[string, { name: string; content: string }[], string]>([
    [
      "a Get method with the request's own field names",
      [
        {
          name: "reflection.proto",
          content:
            "package grpc.reflection.v1alpha; service ServerReflection { rpc Info(stream A) returns (stream B); }",
        },
        { name: "shop.proto", content: CUSTOMER },
      ],
      `grpcurl -plaintext -d '{"customer_id": 1}' 127.0.0.1:5000 shop.CustomerService/GetCustomer`,
    ],
    [
      "wrappers, lists and booleans get samples of their kind",
      [{ name: "p.proto", content: CUSTOMER.replace("rpc GetCustomer(GetCustomerRequest)", "rpc GetPair(PairKey)") }],
      `grpcurl -plaintext -d '{"left_id": 1, "code": "", "tags": [""], "on": false}' 127.0.0.1:5000 shop.CustomerService/GetPair`,
    ],
    [
      "without a Get method the first unary one",
      [{ name: "p.proto", content: CUSTOMER.replace(/\s*rpc GetCustomer[^;]*;/, "") }],
      `grpcurl -plaintext -d '{"limit": 1, "offset": 1}' 127.0.0.1:5000 shop.CustomerService/ListCustomer`,
    ],
    ["no usable file: the placeholders", [], `grpcurl -plaintext -d '{}' 127.0.0.1:5000 <service>/<Method>`],
  ])("%s", (_, files, call) => {
    const lines = grpcurl_lines(files, 5000);
    expect(lines).toHaveLength(3);
    expect(lines[0]).toBe("grpcurl -plaintext 127.0.0.1:5000 list");
    expect(lines[2]).toBe(call);
  });
});

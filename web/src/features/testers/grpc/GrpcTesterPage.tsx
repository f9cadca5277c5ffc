import { GrpcTester } from "@/widgets/grpc_tester/GrpcTester";

export function GrpcTesterPage() {
  return <GrpcTester mode="standalone" />;
}

export default GrpcTesterPage;

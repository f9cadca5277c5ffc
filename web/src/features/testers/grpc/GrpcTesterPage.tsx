import { GrpcTester } from "./GrpcTester";

export function GrpcTesterPage() {
  return <GrpcTester mode="standalone" />;
}

export default GrpcTesterPage;

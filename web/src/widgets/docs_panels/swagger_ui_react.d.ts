declare module "swagger-ui-react" {
  import type { ComponentType } from "react";
  export interface SwaggerUIProps {
    spec?: object | string;
    url?: string;
    requestInterceptor?: (req: Record<string, unknown>) => Record<string, unknown> | Promise<Record<string, unknown>>;
    responseInterceptor?: (res: Record<string, unknown>) => Record<string, unknown> | Promise<Record<string, unknown>>;
    docExpansion?: "list" | "full" | "none";
    tryItOutEnabled?: boolean;
    defaultModelsExpandDepth?: number;
    defaultModelExpandDepth?: number;
  }
  const SwaggerUI: ComponentType<SwaggerUIProps>;
  export default SwaggerUI;
}

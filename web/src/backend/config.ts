// Build-time settings of the page.

export const DEFAULT_VELLOC_URL = "https://velloc.corvane.dev";

/** The cloud web app's base address must be a secure origin; anything else is a build fault. */
export function parse_velloc_url(text: string): string {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new Error(`vellocUrl is not an address: ${text}`);
  }
  if (url.protocol !== "https:") throw new Error(`vellocUrl must use https: ${text}`);
  return url.origin;
}

const mode = "desktop";

export const frontend_config = Object.freeze({
  mode,
  apiUrl: "",
  isCloud: (mode as string) === "cloud",
  isDesktop: true,
  isCorvaneShell: true,
  vellocUrl: parse_velloc_url(import.meta.env.VITE_VELLOC_URL || DEFAULT_VELLOC_URL),
  shellSessionBase: "",
});

/** The maker's terms page, opened in the system browser. */
export const TERMS_URL = "https://corvane.dev/terms";

/** Links of the cloud web app, built from its origin. */
export function velloc_page(path: string): string {
  return frontend_config.vellocUrl + path;
}

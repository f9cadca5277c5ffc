/** Port of each generation's running preview server, by generation id. */
export function useRunningPorts(): Record<string, number> {
  return {};
}

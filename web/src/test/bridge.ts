// A stand-in for the shell's bridge: records every call and answers from per-command handlers.
import type { ShellBridge } from "@/backend/shell";

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
  /** Whether an argument object was passed at all. */
  hasArgs: boolean;
}

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export class FakeBridge implements ShellBridge {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  listeners = new Map<string, Map<number, (payload: unknown) => void>>();
  private nextId = 1;

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  reply(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** The command rejects with this value, as the shell does with a failure string. */
  reject(cmd: string, reason: unknown): this {
    return this.on(cmd, () => Promise.reject(reason));
  }

  invoke(cmd: string, ...rest: [Record<string, unknown>?]): Promise<unknown> {
    const args = rest[0];
    this.calls.push({ cmd, args, hasArgs: rest.length > 0 });
    const h = this.handlers.get(cmd);
    if (!h) return Promise.resolve(null);
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<number> {
    const id = this.nextId++;
    if (!this.listeners.has(event)) this.listeners.set(event, new Map());
    this.listeners.get(event)!.set(id, handler);
    return Promise.resolve(id);
  }

  unlisten(event: string, id: number): Promise<void> {
    this.listeners.get(event)?.delete(id);
    return Promise.resolve();
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event)?.values() ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export function installBridge(): FakeBridge {
  const b = new FakeBridge();
  window.__CORVANE__ = b;
  return b;
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}

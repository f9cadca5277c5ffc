// Collects a stream's items and hands them to the view at most once per animation frame,
// keeping the newest 1000 so a fast stream cannot flood the page.

export const FRAME_BUFFER_LIMIT = 1000;

export type FrameListener<T> = (kept: T[], dropped: number) => void;

export interface FrameBuffer<T> {
  push(item: T): void;
  flushNow(): void;
  subscribe(listener: FrameListener<T>): () => void;
  dispose(): void;
}

export function make_frame_buffer<T>(
  limit: number = FRAME_BUFFER_LIMIT,
  schedule: (cb: () => void) => number = (cb) => requestAnimationFrame(cb),
  unschedule: (handle: number) => void = (h) => cancelAnimationFrame(h),
): FrameBuffer<T> {
  let pending: T[] = [];
  let kept: T[] = [];
  let dropped = 0;
  let handle: number | null = null;
  let disposed = false;
  const listeners = new Set<FrameListener<T>>();

  const flush = () => {
    handle = null;
    if (disposed || pending.length === 0) return;
    kept = kept.concat(pending);
    pending = [];
    if (kept.length > limit) {
      const surplus = kept.length - limit;
      kept = kept.slice(surplus);
      dropped += surplus;
    }
    for (const l of [...listeners]) l(kept.slice(), dropped);
  };

  return {
    push(item) {
      if (disposed) return;
      pending.push(item);
      if (handle === null) handle = schedule(flush);
    },
    flushNow() {
      if (handle !== null) unschedule(handle);
      flush();
    },
    subscribe(listener) {
      listeners.add(listener);
      listener(kept.slice(), dropped);
      return () => void listeners.delete(listener);
    },
    dispose() {
      disposed = true;
      if (handle !== null) unschedule(handle);
      handle = null;
      pending = [];
      listeners.clear();
    },
  };
}

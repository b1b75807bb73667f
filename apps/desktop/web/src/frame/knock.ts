import type { Knock } from "./types";

export const KNOCK_LIFETIME_MS = 20000;

/**
 * Holds the last knock for 20 s. A newer knock restarts the time; an older
 * knock's timer never clears a newer one.
 */
export class KnockHolder {
  private current: Knock | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly onChange: (k: Knock | null) => void) {}

  get knock(): Knock | null {
    return this.current;
  }

  set(k: Knock): void {
    this.current = k;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      if (this.current === k) this.clear();
    }, KNOCK_LIFETIME_MS);
    this.onChange(k);
  }

  clear(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    if (this.current === null) return;
    this.current = null;
    this.onChange(null);
  }

  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}

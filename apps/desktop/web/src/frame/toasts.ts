import type { Toast, ToastKind } from "./types";

export const MAX_TOASTS = 3;

export function toastLifetime(kind: ToastKind | undefined): number {
  return kind === "error" ? 7000 : 3500;
}

type Listener = (toasts: Toast[]) => void;

/**
 * The page's toast list: at most three at a time (the oldest goes first), each
 * removed after its lifetime or when clicked. Ids count up for the page's life.
 */
export class ToastQueue {
  private list: Toast[] = [];
  private nextId = 1;
  private timers = new Map<number, ReturnType<typeof setTimeout>>();
  private listeners = new Set<Listener>();

  get toasts(): Toast[] {
    return this.list;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  notify = (text: string, kind?: ToastKind): number => {
    const id = this.nextId++;
    const kept = this.list.slice(-(MAX_TOASTS - 1));
    for (const t of this.list) if (!kept.includes(t)) this.forgetTimer(t.id);
    const toast: Toast = kind ? { id, text, kind } : { id, text };
    this.list = [...kept, toast];
    this.timers.set(
      id,
      setTimeout(() => this.dismiss(id), toastLifetime(kind)),
    );
    this.emit();
    return id;
  };

  dismiss = (id: number): void => {
    this.forgetTimer(id);
    const next = this.list.filter((t) => t.id !== id);
    if (next.length === this.list.length) return;
    this.list = next;
    this.emit();
  };

  dispose(): void {
    for (const id of [...this.timers.keys()]) this.forgetTimer(id);
    this.listeners.clear();
  }

  private forgetTimer(id: number): void {
    const t = this.timers.get(id);
    if (t !== undefined) clearTimeout(t);
    this.timers.delete(id);
  }

  private emit(): void {
    for (const fn of this.listeners) fn(this.list);
  }
}

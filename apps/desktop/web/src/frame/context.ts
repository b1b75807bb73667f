import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Bridge } from "./bridge";
import type { Knock, Notify, UiState, WindowKind } from "./types";

export interface FrameValue {
  bridge: Bridge;
  state: UiState;
  notify: Notify;
  knock: Knock | null;
  dismissKnock: () => void;
  kind: WindowKind;
  target: string;
  native: boolean;
}

export const FrameContext = createContext<FrameValue | null>(null);

export function useFrame(): FrameValue {
  const v = useContext(FrameContext);
  if (!v) throw new Error("view rendered outside the frame");
  return v;
}

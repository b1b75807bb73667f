import { render } from "preact";
import "./styles/fonts.css";
import "./styles/theme.css";
import "./styles/app.css";
import { App } from "./frame/App";
import { chooseBridge } from "./frame/bridge";
import { readParams } from "./frame/params";

async function boot(): Promise<void> {
  const params = readParams(window.location.search);
  const { bridge, native } = await chooseBridge();
  const body = document.body;
  body.dataset.window = params.kind;
  body.dataset.platform = "";
  body.dataset.native = native ? "1" : "0";
  const root = document.getElementById("app");
  if (!root) return;
  render(<App bridge={bridge} native={native} params={params} />, root);
  // When the page goes away its subscriptions and the transfer poll end with
  // it: unmounting runs every view's clean-up. A page brought back from the
  // browser's page cache starts again from a fresh state.
  window.addEventListener("pagehide", () => render(null, root));
  window.addEventListener("pageshow", (e) => {
    if (e.persisted) window.location.reload();
  });
}

void boot();

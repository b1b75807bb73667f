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
  if (root) render(<App bridge={bridge} native={native} params={params} />, root);
}

void boot();

// The shell's test page: records what reaches it so that tests can read it back.
const params = new URLSearchParams(location.search);
if (params.has("transparent")) document.body.classList.add("transparent");
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});
window.received = [];
window.drags = [];
if (window.__zolva) {
  for (const name of ["test://one", "test://two"]) {
    window.__zolva.listen(name, (payload) => window.received.push({ name, payload }));
  }
  window.__zolva.onDragDrop((e) => window.drags.push(e));
}
// A press on the page starts a window move, as a title bar would.
document.addEventListener("mousedown", (e) => {
  if (params.has("drag") && window.__zolva) window.__zolva.window.startDragging();
});
document.getElementById("status").textContent = "ready";
window.testReady = true;

// Diagnostics page: the ranked failure modes and the detail of one.
"use strict";

function renderModes(r) {
  const list = $("modeList");
  list.replaceChildren();
  r.failure_modes.forEach((m, i) => {
    const row = el("div", "moderow");
    const name = el("div");
    const bar = el("div", "pbar");
    const fill = el("div");
    fill.style.width = (m.probability * 100) + "%";
    bar.append(fill);
    name.append(el("b", "", m.mode), bar);
    row.append(name,
               el("b", "", (m.probability * 100).toFixed(0) + "%"),
               el("div", "conf", (m.confidence * 100).toFixed(0) + "% conf."));
    row.addEventListener("click", () => showMode(i));
    list.append(row);
  });
  showMode(0);
}

function showMode(i) {
  const m = pageState.result().failure_modes[i];
  const rows = $("modeList").children;
  for (let k = 0; k < rows.length; k++) rows[k].classList.toggle("selected", k === i);
  const detail = $("modeDetail");
  const badges = el("p");
  badges.append(el("span", "badge", (m.probability * 100).toFixed(1) + "% screening probability"), " ",
                el("span", "badge", (m.confidence * 100).toFixed(1) + "% confidence"));
  const evidence = el("ul");
  for (const text of m.evidence) evidence.append(el("li", "", text));
  const actions = el("ul");
  for (const text of m.actions) actions.append(el("li", "", text));
  detail.replaceChildren(
    el("h3", "", m.mode),
    badges,
    el("h4", "", "Observed evidence"),
    evidence,
    el("h4", "", "Recommended engineering checks"),
    actions,
    el("div", "warning", "This is a diagnostic hypothesis. The primary failed item and root cause require evidence such as electrical testing, well diagnostics and teardown inspection."));
}

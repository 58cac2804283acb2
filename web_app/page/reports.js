// Reports page: the export downloads.
"use strict";

async function downloadExport(kind) {
  try {
    const res = await api(exportPath(kind));
    const blob = await res.blob();
    const name = downloadName(res.headers.get("Content-Disposition")) || "esp-report." + kind;
    saveBlob(blob, name);
  } catch (err) {
    toast(errorText(err));
  }
}

$("btnReturn").addEventListener("click", () => showPage("dashboard"));
for (const button of document.querySelectorAll("[data-export]")) {
  button.addEventListener("click", () => downloadExport(button.dataset.export));
}

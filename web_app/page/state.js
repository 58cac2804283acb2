// The state the page's parts share. They read and change it only through
// these functions, so this file is the one place that says what is shared;
// everything else stays private to the file that owns it.
"use strict";

const pageState = (() => {
  // The analysis result on screen: the current answer's, or a stored one's
  // while History shows it.
  let shownResult = null;
  // The telemetry channels of the current analysis.
  let columns = [];
  // The M4 view the shown result's rows belong to (null: every row).
  let shownView = null;
  // What the next analysis sends: the demo, or a chosen file uploaded to the
  // server (`upload` resolves with its ID once its bytes have all gone).
  let source = { demo: true, upload: null, name: "" };
  // The import object that goes with the chosen file.
  let importChoice = null;
  // The stored assessment History shows in place of the current analysis,
  // {id, asset, time}, or null. History sets it; the charts ask for its ID
  // when they zoom, since the zoom must read that assessment's rows.
  let viewedAssessment = null;

  return {
    result: () => shownResult,
    view: () => shownView,
    columns: () => columns,
    source: () => source,
    importChoice: () => importChoice,
    viewedAssessment: () => viewedAssessment,

    // An analysis answer (or an opened project's) becomes the current one.
    takeAnswer(data) {
      shownResult = data.result;
      shownView = data.view || null;
      columns = data.columns;
    },
    // A result shown without changing the current telemetry.
    showResult(result, view) { shownResult = result; shownView = view || null; },
    chooseDemo() { source = { demo: true, upload: null, name: "" }; },
    chooseUpload(upload, name) { source = { demo: false, upload, name }; },
    setImportChoice(choice) { importChoice = choice; },
    setViewedAssessment(assessment) { viewedAssessment = assessment || null; }
  };
})();

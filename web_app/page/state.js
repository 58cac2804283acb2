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
  // What the next analysis sends: the demo, a chosen file's text, or a large
  // file kept as a File until an analysis sends it.
  let source = { demo: true, text: "", file: null };
  // The import object that goes with the chosen file.
  let importChoice = null;

  return {
    result: () => shownResult,
    columns: () => columns,
    source: () => source,
    importChoice: () => importChoice,

    // An analysis answer (or an opened project's) becomes the current one.
    takeAnswer(data) {
      shownResult = data.result;
      columns = data.columns;
    },
    // A result shown without changing the current telemetry.
    showResult(result) { shownResult = result; },
    chooseDemo() { source = { demo: true, text: "", file: null }; },
    chooseText(text) { source = { demo: false, text, file: null }; },
    chooseFile(file) { source = { demo: false, text: "", file }; },
    setImportChoice(choice) { importChoice = choice; }
  };
})();

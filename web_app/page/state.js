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
  // The last analysis answer, kept so that a past assessment can be shown in
  // its place and the current one brought back unchanged.
  let currentAnswer = null;
  // A time range chosen on a chart: {result, view} of that range, drawn by
  // every chart until the zoom is reset or another result is shown, and for
  // a watched well `extra`, {series, view}, its other channels over the
  // same range.
  let chartZoom = null;
  // The analysis request under way, so that Cancel can stop it.
  let analysisRequest = null;
  // A watched well's channels outside the channel table, {result, series,
  // well}: they come with its analysis answer, not with the result, so they
  // are drawn only beside that result; a zoom reads them from the well.
  let extras = null;

  return {
    result: () => shownResult,
    view: () => shownView,
    columns: () => columns,
    source: () => source,
    importChoice: () => importChoice,
    viewedAssessment: () => viewedAssessment,
    currentAnswer: () => currentAnswer,
    zoom: () => chartZoom,
    analysisRequest: () => analysisRequest,
    extraSeries: result => (extras && extras.result === result ? extras.series : null),
    extraWell: result => (extras && extras.result === result ? extras.well : null),

    // An analysis answer (or an opened project's) becomes the current one.
    takeAnswer(data) {
      shownResult = data.result;
      shownView = data.view || null;
      columns = data.columns;
      extras = data.extra_series ? { result: data.result, series: data.extra_series, well: data.live ? data.live.id : null } : null;
    },
    // A result shown without changing the current telemetry.
    showResult(result, view) { shownResult = result; shownView = view || null; },
    chooseDemo() { source = { demo: true, upload: null, name: "" }; },
    chooseUpload(upload, name) { source = { demo: false, upload, name }; },
    setImportChoice(choice) { importChoice = choice; },
    setViewedAssessment(assessment) { viewedAssessment = assessment || null; },
    rememberAnswer(data) { currentAnswer = data; },
    setZoom(zoom) { chartZoom = zoom || null; },
    setAnalysisRequest(xhr) { analysisRequest = xhr || null; }
  };
})();

// The tables the program fills in when it builds the page text: the report
// palette by name, and the channel lines each engineering chart draws, by
// canvas id.
const palette = __PALETTE__;
const channelCharts = __CHANNEL_CHARTS__;

// The canvases that draw series over time and can be dragged across to zoom.
const lineCharts = ["riskChart", "chart1", ...Object.keys(channelCharts)];

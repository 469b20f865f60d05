"use strict";
// The console: polls the daemon's service on this page's origin and shows what it says.
//  - on opening, get_recent_rows for the last 10 s of packages sent, so the plot starts full;
//  - 300 ms after each answer one system.multicall of get_recent_rows (every package sent since,
//    for the plot, the table and a recording; an answer holds at most 1024, a fuller one is
//    followed at once), get_message, get_diagnostics and the feedback: about three requests a
//    second in all, since a request's fixed cost to the daemon outweighs what it carries;
//  - on load and on request get_sensor_types and get_serial_ports for the form.
// When the daemon does not answer the page says so at the top, shows everything as old, with its
// age, and tries again every second.
(() => {
  const POLL_MS = 300;
  const RETRY_MS = 1000;
  const FULL_ANSWER = 1024;
  const FILL_PACKAGES = 2600;  // a little more than the plot's 10 s at 250 a second
  const SEQUENCES = 0x80000000;
  const CSV_HEADER = "seq,time_us,Fx_N,Fy_N,Fz_N,Tx_Nm,Ty_Nm,Tz_Nm";
  const $ = (id) => document.getElementById(id);

  const plots = Plots.create($("forces"), $("torques"), $("charts"), $("plot-empty"));
  const numbers = Panels.numbersTable($("numbers").tBodies[0]);
  let next = null;            // the sequence number to ask from
  let downSince = null;       // when the daemon stopped answering
  let lastAnswer = null;      // when it last answered
  let lastStatus = null;
  let lastDiagnostics = null;
  let formTouched = false;
  let packages = 0;
  let missed = 0;
  let recording = null;       // {rows, missed, started, stopped}
  let applying = null;        // what became of the last Apply (see Words.applied)
  let pollsAsked = 0;         // polls sent so far, so an answer tells whether it came after an Apply

  const clock = (date) => date.toLocaleTimeString([], { hour12: false });

  // ---- whether the daemon answers ----------------------------------------------------------

  function answered() {
    lastAnswer = new Date();
    if (downSince !== null) {
      downSince = null;
      $("banner").hidden = true;
      document.body.classList.remove("stale");
      plots.freeze(false);
    }
    const link = $("link");
    link.className = "chip good";
    link.textContent = "daemon answers";
  }

  function notAnswering(error) {
    if (downSince === null) {
      downSince = new Date();
    }
    let why = "no answer";
    if (error instanceof XmlRpc.HttpError && error.status === 403) {
      why = "it refuses this page: open the console by the computer's IP address, its own name, localhost " +
        "or a name given to halvornd with --allow-host";
    } else if (error instanceof XmlRpc.HttpError) {
      why = error.message;
    } else if (error instanceof XmlRpc.Fault) {
      why = `it answers with ${error.message}`;
    } else if (error && error.name === "AbortError") {
      why = "no answer within 3 s";
    } else if (error) {
      why = "cannot reach it";
    }
    $("banner").textContent = `The daemon does not answer since ${clock(downSince)} (${why}). ` +
      "The page keeps trying every second; everything below is from before, greyed, with its age.";
    $("banner").hidden = false;
    document.body.classList.add("stale");
    plots.freeze(true);
    showAges();
    const link = $("link");
    link.className = "chip bad";
    link.textContent = "daemon not answering";
  }

  // Each part of the page says how old it is while the daemon does not answer.
  function showAges() {
    const text = lastAnswer === null ? "(nothing from the daemon yet)"
      : `(as of ${clock(lastAnswer)}, ${Math.round((Date.now() - lastAnswer) / 1000)} s ago)`;
    for (const age of document.querySelectorAll(".age")) {
      age.textContent = text;
    }
  }

  // ---- every package -----------------------------------------------------------------------

  // Rows of get_recent_rows: "seq,time_us,Fx,Fy,Fz,Tx,Ty,Tz" a line.
  function take(answer, countMissed = true) {
    if (countMissed && answer.missed > 0) {
      missed += answer.missed;
      plots.gap();
      if (recording && !recording.stopped) {
        recording.missed += answer.missed;
      }
    }
    const rows = answer.rows ? answer.rows.split("\n").filter((row) => row) : [];
    for (const row of rows) {
      const fields = row.split(",");
      plots.add(Number(fields[1]) / 1e6, fields.slice(2).map(Number));
      if (recording && !recording.stopped) {
        recording.rows.push(row);
      }
    }
    packages += rows.length;
    if (rows.length) {
      const newest = rows[rows.length - 1].split(",");
      plots.arrived(Number(newest[1]) / 1e6);
      numbers.sent(newest.slice(2).join(","));
      $("numbers-info").textContent = `Newest package: number ${newest[0]}, sent at ` +
        `${clock(new Date(Number(newest[1]) / 1000))}.`;
    }
    next = answer.next;
    return rows.length;
  }

  // On opening: the packages of the last 10 s, which the daemon keeps, so the plot starts full.
  async function fill() {
    const now = (await XmlRpc.call("get_recent_rows", [-1])).next;
    next = (now - FILL_PACKAGES + SEQUENCES) % SEQUENCES;
    while (take(await XmlRpc.call("get_recent_rows", [next]), false) >= FULL_ANSWER) {
      // the rest of a full answer, at once
    }
  }

  // ---- everything, about three times a second ------------------------------------------------

  async function poll() {
    try {
      if (next === null) {
        await fill();
      }
      const asked = ++pollsAsked;
      const [recent, message, diagnostics, actualTcpForce, ftRawWrench] = await XmlRpc.multicall([
        ["get_recent_rows", [next]], ["get_message"], ["get_diagnostics"], ["get_actual_TCP_force"],
        ["get_ft_raw_wrench"]]);
      const fault = [recent, message, diagnostics].find((r) => r instanceof XmlRpc.Fault);
      if (fault) {
        throw fault;
      }
      let taken = take(recent);
      while (taken >= FULL_ANSWER) {
        taken = take(await XmlRpc.call("get_recent_rows", [next]));
      }
      answered();
      show(message, diagnostics, actualTcpForce, ftRawWrench, asked);
      setTimeout(poll, POLL_MS);
    } catch (error) {
      notAnswering(error);
      setTimeout(poll, RETRY_MS);
    }
  }

  function show(message, diagnostics, actualTcpForce, ftRawWrench, asked) {
    if (message !== lastStatus) {
      $("status-since").textContent = lastStatus === null
        ? `As the page found it at ${clock(new Date())}.` : `First seen by this page at ${clock(new Date())}.`;
      lastStatus = message;
      $("status").textContent = message === "" ? "(no status yet: the daemon waits to be configured)" : message;
    }
    const summary = Words.summary(diagnostics, message);
    $("summary").textContent = summary.text;
    $("summary").className = summary.tone;
    plots.emptyText(`Nothing sent to the controller in the last 10 s. ${summary.text}`);
    Panels.diagnostics($("diagnostics"), diagnostics, message);
    $("uptime").textContent = `up ${formatDuration(diagnostics.uptime_s)}`;
    numbers.feedback(actualTcpForce, ftRawWrench);
    const configuration = diagnostics.configuration;
    if (!formTouched && configuration.configured) {
      showConfiguration(configuration);
    }
    $("config-hint").textContent = configuration.configured ? "" :
      "The daemon has no configuration yet: the fields are empty, the grey texts are examples.";
    $("plot-info").textContent = `${packages} packages shown since the page was opened` +
      (missed ? `, ${missed} missed (the daemon's ring of the last 16 s had passed them)` : "") + ".";
    showRecording();
    // An answer to a poll asked before set_config was answered shows the configuration before.
    if (applying && !applying.done && asked > applying.afterPoll) {
      const said = Words.applied(applying, diagnostics, message, clock);
      applying.done = said.done;
      $("config-result").textContent = said.text;
      $("config-result").className = said.tone;
    }
    lastDiagnostics = diagnostics;
  }

  function formatDuration(seconds) {
    const s = Math.floor(seconds);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return h ? `${h} h ${m} min` : m ? `${m} min ${s % 60} s` : `${s} s`;
  }

  // ---- configuration -----------------------------------------------------------------------

  function showConfiguration(configuration) {
    const type = String(configuration.type_code);
    if ([...$("type").options].some((option) => option.value === type)) {
      $("type").value = type;
    }
    $("host").value = configuration.controller_host;
    $("port").value = Words.portName(configuration.port_path);
  }

  async function loadTypes() {
    const types = await XmlRpc.call("get_sensor_types");
    const chosen = $("type").value;
    $("type").replaceChildren($("type").options[0], ...types.map((t) => {
      const text = t.code < 0
        ? `no sensor (${t.protocol}): controller feedback only`
        : `${t.code} · ${t.protocol} · ${t.bits_per_s} bit/s, ${t.frame_bytes}-byte frames`;
      return new Option(text, String(t.code));
    }));
    $("type").value = chosen;
  }

  async function loadPorts() {
    const ports = await XmlRpc.call("get_serial_ports");
    $("ports").replaceChildren(...ports.map((name) => new Option(name)));
    $("refresh-ports").title = `${ports.length} serial port${ports.length === 1 ? "" : "s"} seen: ` +
      (ports.join(", ") || "none") + ". Look again.";
  }

  async function apply(event) {
    event.preventDefault();
    const type = Number($("type").value);
    const host = $("host").value.trim();
    const port = Words.portName($("port").value.trim());
    const before = lastDiagnostics ? lastDiagnostics.configuration : null;
    $("apply").disabled = true;
    try {
      const at = new Date();
      await XmlRpc.call("set_config", [type, host, port]);
      // From here the polled diagnostics tell when the daemon runs it (Words.applied).
      applying = { sent: { type, host, port }, at, before, generation: null, takenAt: null, done: false,
        afterPoll: pollsAsked };
      $("config-result").textContent = `${clock(at)}: the daemon took type ${type}, controller ${host}, port ${port}; ` +
        "waiting to see it in force …";
      $("config-result").className = "wait";
      formTouched = false;
    } catch (error) {
      applying = null;
      $("config-result").textContent = `${clock(new Date())}: not configured: ${error.text || error.message}`;
      $("config-result").className = "bad";
    } finally {
      $("apply").disabled = false;
    }
  }

  // ---- recording ---------------------------------------------------------------------------

  function showRecording() {
    if (!recording) {
      return;
    }
    const rows = recording.rows.length;
    const span = rows > 1
      ? (Number(recording.rows[rows - 1].split(",")[1]) - Number(recording.rows[0].split(",")[1])) / 1e6 : 0;
    $("record-info").textContent = `${recording.stopped ? "Recorded" : "Recording:"} ${rows} packages over ` +
      `${span.toFixed(1)} s, ${recording.missed ? recording.missed + " missed" : "none missed"}` +
      `${recording.stopped ? "." : " …"}`;
  }

  function startRecording() {
    recording = { rows: [], missed: 0, started: new Date(), stopped: null };
    $("record-start").disabled = true;
    $("record-stop").disabled = false;
    $("record-download").disabled = true;
    showRecording();
  }

  function stopRecording() {
    recording.stopped = new Date();
    $("record-start").disabled = false;
    $("record-stop").disabled = true;
    $("record-download").disabled = recording.rows.length === 0;
    showRecording();
  }

  function download() {
    const csv = [CSV_HEADER, ...recording.rows, ""].join("\r\n");
    const url = URL.createObjectURL(new Blob([csv], { type: "text/csv" }));
    const at = recording.started;
    const two = (n) => String(n).padStart(2, "0");
    const link = document.createElement("a");
    link.href = url;
    link.download = `halvornd-recording-${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}-` +
      `${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}.csv`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // ---- start -------------------------------------------------------------------------------

  $("config").addEventListener("submit", apply);
  for (const id of ["type", "host", "port"]) {
    // A person types (input); a script or an assistive tool may only set the value and fire
    // change. Either way the form is the person's until Apply.
    for (const kind of ["input", "change"]) {
      $(id).addEventListener(kind, () => { formTouched = true; });
    }
  }
  $("refresh-ports").addEventListener("click", () => loadPorts().catch(notAnswering));
  $("record-start").addEventListener("click", startRecording);
  $("record-stop").addEventListener("click", stopRecording);
  $("record-download").addEventListener("click", download);
  setInterval(() => downSince !== null && showAges(), 1000);

  // For scripts and tests: what the page shows, as data.
  window.halvornConsole = {
    plotted: () => plots.data(),
    recording: () => (recording ? { rows: recording.rows.slice(), missed: recording.missed } : null),
  };

  (async function start() {
    for (;;) {
      try {
        await loadTypes();
        await loadPorts();
        break;
      } catch (error) {
        notAnswering(error);
        await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      }
    }
    answered();
    poll();
  })();
})();

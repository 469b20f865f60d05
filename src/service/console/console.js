"use strict";
// The console: polls the daemon's service on this page's origin and shows what it says.
//  - every 40 ms get_recent_values: every package sent to the controller, for the plot, the
//    table and a recording (an answer holds at most 1024; a fuller one is followed at once);
//  - every 250 ms one system.multicall of get_message, get_diagnostics and the feedback;
//  - on load and on request get_sensor_types and get_serial_ports for the form.
// When the daemon does not answer the page says so at the top and tries again every second.
(() => {
  const RECENT_MS = 40;
  const SLOW_MS = 250;
  const RETRY_MS = 1000;
  const FULL_ANSWER = 1024;
  const CSV_HEADER = "seq,time_us,Fx_N,Fy_N,Fz_N,Tx_Nm,Ty_Nm,Tz_Nm";
  const $ = (id) => document.getElementById(id);

  const plots = Plots.create($("forces"), $("torques"));
  const numbers = Panels.numbersTable($("numbers").tBodies[0]);
  let next = null;            // the sequence number to ask from
  let downSince = null;       // when the daemon stopped answering
  let lastStatus = null;
  let formTouched = false;
  let packages = 0;
  let missed = 0;
  let recording = null;       // {rows, missed, started, stopped}

  const clock = (date) => date.toLocaleTimeString([], { hour12: false });

  // ---- whether the daemon answers ----------------------------------------------------------

  function answered() {
    if (downSince !== null) {
      downSince = null;
      $("banner").hidden = true;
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
      why = "it refuses this page: open the console by the computer's IP address, its own name or localhost";
    } else if (error instanceof XmlRpc.HttpError) {
      why = error.message;
    } else if (error && error.name === "AbortError") {
      why = "no answer within 3 s";
    } else if (error) {
      why = "cannot reach it";
    }
    $("banner").textContent = `The daemon does not answer since ${clock(downSince)} (${why}). ` +
      "The page keeps trying every second; what it shows below is from before.";
    $("banner").hidden = false;
    const link = $("link");
    link.className = "chip bad";
    link.textContent = "daemon not answering";
  }

  // ---- every package -----------------------------------------------------------------------

  function take(answer) {
    if (answer.missed > 0) {
      missed += answer.missed;
      plots.gap();
      if (recording && !recording.stopped) {
        recording.missed += answer.missed;
      }
    }
    for (const p of answer.packages) {
      plots.add(Number(p.time_us) / 1e6, p.values.split(",").map(Number));
      if (recording && !recording.stopped) {
        recording.rows.push(`${p.seq},${p.time_us},${p.values}`);
      }
    }
    packages += answer.packages.length;
    if (answer.packages.length) {
      const newest = answer.packages[answer.packages.length - 1];
      numbers.sent(newest.values);
      $("numbers-info").textContent = `Newest package: number ${newest.seq}, sent at ` +
        `${clock(new Date(Number(newest.time_us) / 1000))}.`;
    }
    next = answer.next;
  }

  async function pollRecent() {
    try {
      if (next === null) {
        next = (await XmlRpc.call("get_recent_values", [-1])).next;
      }
      let answer;
      do {
        answer = await XmlRpc.call("get_recent_values", [next]);
        take(answer);
      } while (answer.packages.length >= FULL_ANSWER);
      answered();
      showRecording();
      $("plot-info").textContent = `${packages} packages shown since the page was opened` +
        (missed ? `, ${missed} missed (the daemon's ring of the last 16 s had passed them)` : "") + ".";
      setTimeout(pollRecent, RECENT_MS);
    } catch (error) {
      notAnswering(error);
      setTimeout(pollRecent, RETRY_MS);
    }
  }

  // ---- status, diagnostics, feedback -------------------------------------------------------

  async function pollSlow() {
    try {
      const [message, diagnostics, actualTcpForce, ftRawWrench] = await XmlRpc.multicall([
        ["get_message"], ["get_diagnostics"], ["get_actual_TCP_force"], ["get_ft_raw_wrench"]]);
      if (message !== lastStatus) {
        lastStatus = message;
        $("status").textContent = message === "" ? "(no status yet: the daemon waits to be configured)" : message;
        $("status-since").textContent = `since ${clock(new Date())}`;
      }
      Panels.diagnostics($("diagnostics"), diagnostics);
      $("uptime").textContent = `up ${formatDuration(diagnostics.uptime_s)}`;
      numbers.feedback(actualTcpForce, ftRawWrench);
      if (!formTouched && diagnostics.configuration.configured) {
        showConfiguration(diagnostics.configuration);
      }
      answered();
      setTimeout(pollSlow, SLOW_MS);
    } catch (error) {
      notAnswering(error);
      setTimeout(pollSlow, RETRY_MS);
    }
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
    $("port").value = configuration.port_path.replace(/^\/dev\//, "");
  }

  async function loadTypes() {
    const types = await XmlRpc.call("get_sensor_types");
    $("type").replaceChildren(...types.map((t) => {
      const text = t.code < 0
        ? `no sensor (${t.protocol}): controller feedback only`
        : `${t.code} · ${t.protocol} · ${t.bits_per_s} bit/s, ${t.frame_bytes}-byte frames`;
      return new Option(text, String(t.code));
    }));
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
    const port = $("port").value.trim().replace(/^\/dev\//, "");
    $("apply").disabled = true;
    try {
      const result = await XmlRpc.call("set_config", [type, host, port]);
      $("config-result").textContent = `${clock(new Date())}: the daemon took type ${type}, controller ${host}, ` +
        `port ${port} (set_config answered ${result}). Its status above follows what it does.`;
      formTouched = false;
    } catch (error) {
      $("config-result").textContent = `${clock(new Date())}: not configured: ${error.text || error.message}`;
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
    $(id).addEventListener("input", () => { formTouched = true; });
  }
  $("refresh-ports").addEventListener("click", () => loadPorts().catch(notAnswering));
  $("record-start").addEventListener("click", startRecording);
  $("record-stop").addEventListener("click", stopRecording);
  $("record-download").addEventListener("click", download);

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
    pollSlow();
    pollRecent();
  })();
})();

"use strict";
// What the daemon does, in one line of words, from get_diagnostics and the status message: the
// summary under the status, the sensor card's note and the answer to Apply. Nothing here talks
// to the daemon or touches the page.
const Words = (() => {
  const COMPLETE = "Configuration is complete";

  const portName = (path) => String(path || "").replace(/^\/dev\//, "");

  // "ttyUSB0 (type 0, KunWeiProtocol)"
  function sensorName(c) {
    return `${portName(c.port_path) || "(no port name)"} (type ${c.type_code}, ${c.protocol})`;
  }

  // The reason the status message gives, or null while it says nothing is wrong.
  function reason(status) {
    return status && status !== COMPLETE ? status : null;
  }

  // Whether values flow from the sensor to the controller now.
  function streaming(d) {
    return d.sensor.state === "streaming" && d.controller_input.state === "up";
  }

  // "250 values/s"; in a run's first second, which has no whole second counted yet, "values".
  const rate = (d) => (d.controller_input.packages_sent_per_s > 0
    ? `${d.controller_input.packages_sent_per_s} values/s` : "values");

  // {text, tone}: tone is good, wait, warn or bad, as the page colours states.
  function summary(d, status) {
    const c = d.configuration;
    if (!c.configured) {
      return { text: "Waiting for a configuration: choose the sensor type, the controller host and the serial port, then Apply.",
        tone: "idle" };
    }
    if (c.type_code < 0) {
      const feedback = d.feedback.state === "receiving"
        ? `receiving ${d.feedback.packages_received_per_s} packages/s` : d.feedback.state;
      return { text: `No sensor is read (type ${c.type_code}); the controller's feedback from ${c.controller_host}: ${feedback}.`,
        tone: d.feedback.state === "receiving" ? "good" : "wait" };
    }
    if (streaming(d)) {
      return { text: `Streaming ${rate(d)} from ${sensorName(c)} to ${c.controller_host}.`, tone: "good" };
    }
    const why = reason(status);
    if (d.sensor.state === "silent") {
      return { text: `The sensor on ${portName(c.port_path)} is silent: no frame for ${d.sensor.newest_frame_age_ms < 0
        ? "a while" : d.sensor.newest_frame_age_ms + " ms"}; nothing goes to ${c.controller_host}.`, tone: "warn" };
    }
    if (d.sensor.waiting_for_first_frame) {
      return { text: `${portName(c.port_path)} is open; waiting for the first frame of type ${c.type_code} (${c.protocol}).`,
        tone: "wait" };
    }
    if (d.sensor.state === "opening" || d.controller_input.state === "connecting") {
      return { text: `Starting: connecting to the controller at ${c.controller_host}, then opening ${portName(c.port_path)}.`,
        tone: "wait" };
    }
    return { text: `Not streaming ${sensorName(c)} to ${c.controller_host}: ${why || "no run yet"}. ` +
      "The daemon keeps trying.", tone: why ? "bad" : "wait" };
  }

  // A note for the sensor card when no run streams, so that "idle" says why; null otherwise.
  function sensorNote(d, status) {
    if (!d.configuration.configured) {
      return "no run: waiting for a configuration";
    }
    if (d.configuration.type_code < 0) {
      return "no run: this type reads no sensor";
    }
    if (d.sensor.state === "idle" || d.sensor.state === "failed") {
      return `no run now: ${reason(status) || "the next pass starts one"}`;
    }
    return null;
  }

  const sameConfiguration = (c, sent) => c.configured && c.type_code === sent.type &&
    c.controller_host === sent.host && portName(c.port_path) === sent.port;

  // What became of a configuration sent with Apply, from the diagnostics polled since:
  // {text, tone, done}. watch: {sent: {type, host, port}, at, before (the configuration shown
  // before Apply, or null), generation (set_config's, once seen), takenAt}.
  function applied(watch, d, status, clock) {
    const c = d.configuration;
    const sent = `type ${watch.sent.type}, controller ${watch.sent.host}, port ${watch.sent.port}`;
    if (!sameConfiguration(c, watch.sent)) {
      return { text: `${clock(watch.at)}: the daemon took ${sent}; another configuration has been set since ` +
        `(type ${c.type_code}, controller ${c.controller_host}, port ${portName(c.port_path)}).`, tone: "warn", done: true };
    }
    if (watch.generation === null) {
      watch.generation = c.generation;
    }
    const before = watch.before;
    if (before && sameConfiguration(before, watch.sent) && before.generation === c.generation &&
        before.pass_generation === before.generation) {
      return { text: `${clock(watch.at)}: the daemon already runs ${sent}; nothing changed and nothing was interrupted.`,
        tone: "good", done: true };
    }
    if (c.pass_generation < watch.generation) {
      return { text: `${clock(watch.at)}: the daemon took ${sent}; it starts with it at its next pass …`, tone: "wait", done: false };
    }
    if (watch.takenAt === null) {
      watch.takenAt = new Date();
    }
    const since = `in force since ${clock(watch.takenAt)} (${((watch.takenAt - watch.at) / 1000).toFixed(1)} s after Apply)`;
    if (c.type_code < 0) {
      const receiving = d.feedback.state === "receiving";
      return { text: `${sent}: ${since}; no sensor is read, the controller's feedback is ${d.feedback.state}.`,
        tone: receiving ? "good" : "wait", done: receiving };
    }
    if (streaming(d)) {
      return { text: `${sent}: ${since}, streaming ${rate(d)} from ${sensorName(c)} to ${c.controller_host}.`,
        tone: "good", done: d.controller_input.packages_sent_per_s > 0 };
    }
    return { text: `${sent}: ${since}, not streaming yet: ${summary(d, status).text}`, tone: "wait", done: false };
  }

  return { summary, sensorNote, applied, portName };
})();

"use strict";
// Drawing what the daemon says into the page: the diagnostics as get_diagnostics gives them,
// states coloured, and the table of the newest values. Nothing here talks to the daemon.
const Panels = (() => {
  const AXES = ["Fx", "Fy", "Fz", "Tx", "Ty", "Tz"];
  const UNITS = ["N", "N", "N", "N·m", "N·m", "N·m"];
  // How a state reads at a glance: as it should be, on its way, worth a look, wrong.
  const STATE_CLASS = {
    streaming: "good", up: "good", receiving: "good",
    opening: "wait", connecting: "wait", idle: "idle", closed: "idle",
    silent: "warn",
    failed: "bad", lost: "bad", ended: "bad",
  };
  const SECTIONS = [
    ["sensor", "Sensor"], ["controller_input", "Controller input (external_force_torque)"],
    ["feedback", "Controller feedback"], ["configuration", "Configuration"], ["since_start", "Since start"],
  ];

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) {
      made.className = className;
    }
    if (text !== undefined) {
      made.textContent = text;
    }
    return made;
  }

  function stateChip(state) {
    return element("span", `chip ${STATE_CLASS[state] || "idle"}`, state);
  }

  // "frames_per_s" reads "frames per s"; the unit in the name gives the value its unit.
  function label(name) {
    return name.replace(/_per_s$/, "_/s").replace(/_(ms|s)$/, "").replace(/_/g, " ").replace(" /s", "/s");
  }

  function formatted(name, value) {
    if (Array.isArray(value)) {
      return value.length ? value.map((v) => (typeof v === "number" ? v.toFixed(3) : String(v))).join(", ") : "none yet";
    }
    if (typeof value === "boolean") {
      return value ? "yes" : "no";
    }
    if (name.endsWith("_ms")) {
      return value < 0 ? "never" : `${value} ms`;
    }
    if (name.endsWith("_s") && !name.endsWith("_per_s")) {
      return `${Number(value).toFixed(1)} s`;
    }
    if (value === "") {
      return "–";
    }
    return String(value);
  }

  function row(list, name, content) {
    list.append(element("dt", "", label(name)));
    const cell = element("dd");
    cell.append(content);
    list.append(cell);
  }

  function section(title, struct, note) {
    const card = element("div", "card");
    const heading = element("h3", "", title + " ");
    heading.append(element("span", "age"));
    card.append(heading);
    const list = element("dl");
    // The state first: it is what a look at the card is for.
    const entries = Object.entries(struct).sort(([a], [b]) => (b === "state") - (a === "state"));
    for (const [name, value] of entries) {
      if (name === "state") {
        const shown = element("span");
        const chip = stateChip(value);
        shown.append(chip);
        if (note) {
          // Idle or failed for a reason the status gives: worth a look, not at rest.
          chip.className = `chip ${STATE_CLASS[value] === "bad" ? "bad" : "warn"}`;
          shown.append(element("span", "note", ` ${note}`));
        }
        row(list, name, shown);
      } else if (value !== null && typeof value === "object" && !Array.isArray(value)) {
        const entries = Object.entries(value);
        row(list, name, entries.length ? entries.map(([k, v]) => `${k}: ${v}`).join("; ") : "none");
      } else {
        row(list, name, formatted(name, value));
      }
    }
    card.append(list);
    return card;
  }

  // The cards of get_diagnostics; status: the status message, which tells why no run streams.
  function diagnostics(container, d, status) {
    const note = d.sensor && d.configuration ? Words.sensorNote(d, status) : null;
    const cards = SECTIONS.filter(([key]) => d[key]).map(([key, title]) => section(title, d[key],
      key === "sensor" ? note : null));
    // Anything the daemon reports that this page does not know by name is shown as well.
    for (const [key, value] of Object.entries(d)) {
      if (value !== null && typeof value === "object" && !SECTIONS.some(([known]) => known === key)) {
        cards.push(section(label(key), value));
      }
    }
    container.replaceChildren(...cards);
  }

  function numbersTable(body) {
    const cells = AXES.map((axis, i) => {
      const tr = element("tr");
      tr.append(element("th", "", `${axis} (${UNITS[i]})`));
      const row = [element("td", "num", "–"), element("td", "num", "–"), element("td", "num", "–")];
      tr.append(...row);
      body.append(tr);
      return row;
    });
    const show = (column, values, exact) => {
      cells.forEach((row, i) => {
        const cell = row[column];
        cell.textContent = values && values.length === 6 ? Number(values[i]).toFixed(3) : "–";
        cell.title = exact && exact.length === 6 ? exact[i] : "";
      });
    };
    return {
      // The newest package sent: the daemon's exact text on hover.
      sent(text) {
        const exact = text ? text.split(",") : null;
        show(0, exact, exact);
      },
      // The controller's feedback as the four methods give it: comma-separated text.
      feedback(actualTcpForce, ftRawWrench) {
        show(1, actualTcpForce ? actualTcpForce.split(",") : null);
        show(2, ftRawWrench ? ftRawWrench.split(",") : null);
      },
    };
  }

  return { diagnostics, numbersTable, stateChip };
})();

"use strict";
// The two charts of the packages sent to the controller: forces (N) and torques (N·m) over the
// last 10 s, one point per package. Packages are added as they come; the charts are redrawn at
// most every 30 ms on the browser's animation frames, with the time axis following the clock,
// so they scroll evenly however the answers bunch up.
const Plots = (() => {
  const WINDOW_S = 10;
  const REDRAW_MS = 30;
  const COLOURS = ["#d1242f", "#1a7f37", "#0969da"];

  // Time-axis labels as the clock reads: 14:02:07.
  const clockText = (seconds) => new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });

  function chart(element, title, unit, names) {
    let range = [0, 1];
    const options = {
      title,
      width: Math.max(320, element.clientWidth),
      height: 230,
      scales: { x: { time: true, range: () => range } },
      series: [{}, ...names.map((name, i) => ({
        label: name, stroke: COLOURS[i], width: 1.25, spanGaps: false,
        value: (u, v) => (v == null ? "–" : `${v.toFixed(3)} ${unit}`),
      }))],
      axes: [{ space: 90, values: (u, splits) => splits.map(clockText) }, { label: unit, size: 70 }],
      cursor: { drag: { x: false, y: false } },
      legend: { live: true },
    };
    const plot = new uPlot(options, [[], [], [], []], element);
    return {
      draw(times, columns, from, to) {
        range = [from, to];
        plot.setData([times, ...columns]);
      },
      resize() {
        plot.setSize({ width: Math.max(320, element.clientWidth), height: 230 });
      },
    };
  }

  function create(forcesElement, torquesElement) {
    const forces = chart(forcesElement, "Forces", "N", ["Fx", "Fy", "Fz"]);
    const torques = chart(torquesElement, "Torques", "N·m", ["Tx", "Ty", "Tz"]);
    const times = [];
    const columns = [[], [], [], [], [], []];
    let dirty = false;
    let lastDraw = 0;
    let redraws = 0;
    // The daemon's clock against this one, from the newest package: the axis ends at "now".
    let clockOffset = null;

    function push(time, values) {
      times.push(time);
      for (let i = 0; i < 6; i++) {
        columns[i].push(values ? values[i] : null);
      }
    }

    function trim(before) {
      let cut = 0;
      while (cut < times.length && times[cut] < before) {
        cut++;
      }
      if (cut > 0) {
        times.splice(0, cut);
        columns.forEach((column) => column.splice(0, cut));
      }
    }

    function frame(now) {
      requestAnimationFrame(frame);
      if (now - lastDraw < REDRAW_MS || (!dirty && clockOffset === null)) {
        return;
      }
      lastDraw = now;
      dirty = false;
      const end = clockOffset === null ? Date.now() / 1000 : Date.now() / 1000 + clockOffset;
      trim(end - WINDOW_S - 1);
      forces.draw(times, columns.slice(0, 3), end - WINDOW_S, end);
      torques.draw(times, columns.slice(3), end - WINDOW_S, end);
      redraws++;
    }
    requestAnimationFrame(frame);
    window.addEventListener("resize", () => {
      forces.resize();
      torques.resize();
    });

    return {
      // One package: its sending time in seconds since 1970 and its six values.
      add(time, values) {
        const last = times.length ? times[times.length - 1] : null;
        if (last !== null && time - last > 0.1) {
          push(last + 0.004, null);  // no packages for a while: a gap, not a line across it
        }
        push(time, values);
        clockOffset = time - Date.now() / 1000;
        dirty = true;
      },
      // Packages were lost between two answers: the line breaks there.
      gap() {
        if (times.length) {
          push(times[times.length - 1] + 0.004, null);
        }
      },
      // What the charts hold: times and the six columns, oldest first (for scripts and tests).
      data() {
        return { times: times.slice(), columns: columns.map((c) => c.slice()), redraws };
      },
    };
  }

  return { create };
})();

/*
 * Example site script.
 *
 *  - marks the current page in the navigation bar;
 *  - a theme button that switches between the visitor's own preference,
 *    light and dark, remembered in localStorage;
 *  - a clock that asks the server for its time at /api/time and falls back
 *    to the visitor's clock while no time handler is registered;
 *  - a "server check" that sends a handful of requests to this site and
 *    shows what came back: status, type, encoding, length, ranges, caching.
 *
 * Plain script, no libraries; every part looks for its elements first and
 * does nothing on pages that do not have them.
 */
(function () {
  "use strict";

  // ---------------------------------------------------------------------
  // Navigation: mark the link of the page being shown.

  function markCurrentPage() {
    var here = window.location.pathname.replace(/\/index\.html$/i, "/");
    var links = document.querySelectorAll(".site-nav a");
    for (var i = 0; i < links.length; i++) {
      var target = links[i].pathname.replace(/\/index\.html$/i, "/");
      if (target === here) {
        links[i].setAttribute("aria-current", "page");
      }
    }
  }

  // ---------------------------------------------------------------------
  // Theme: "auto" follows the system setting, the others pin a scheme.

  var THEMES = ["auto", "light", "dark"];
  var THEME_LABELS = { auto: "Theme: auto", light: "Theme: light", dark: "Theme: dark" };
  var THEME_KEY = "example-site-theme";

  function readTheme() {
    try {
      var saved = window.localStorage.getItem(THEME_KEY);
      return THEMES.indexOf(saved) >= 0 ? saved : "auto";
    } catch (e) {
      return "auto"; // storage switched off, or a file:// page
    }
  }

  function applyTheme(theme, button) {
    if (theme === "auto") {
      document.documentElement.removeAttribute("data-theme");
    } else {
      document.documentElement.setAttribute("data-theme", theme);
    }
    if (button) button.textContent = THEME_LABELS[theme];
  }

  function setupThemeButton() {
    var button = document.getElementById("theme-button");
    var theme = readTheme();
    applyTheme(theme, button);
    if (!button) return;
    button.addEventListener("click", function () {
      theme = THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
      applyTheme(theme, button);
      try { window.localStorage.setItem(THEME_KEY, theme); } catch (e) { /* not kept */ }
    });
  }

  // ---------------------------------------------------------------------
  // Small helpers.

  function pad2(n) { return (n < 10 ? "0" : "") + n; }

  function formatClock(date) {
    return date.getFullYear() + "/" + pad2(date.getMonth() + 1) + "/" + pad2(date.getDate()) +
      " " + pad2(date.getHours()) + ":" + pad2(date.getMinutes()) + ":" + pad2(date.getSeconds());
  }

  function formatBytes(text) {
    if (text === null || text === "") return "";
    var n = Number(text);
    if (!isFinite(n) || n < 0) return text;
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
    return (n / 1048576).toFixed(1) + " MB";
  }

  function element(tag, className, text) {
    var el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined && text !== null) el.textContent = text;
    return el;
  }

  // ---------------------------------------------------------------------
  // Server time. The handler behind /api/time is a library registered for
  // the site; until it exists the path is an ordinary (missing) file and the
  // server answers 404. Any JSON answer is accepted: a plain string, or an
  // object with a field named time, now, date or datetime; anything else is
  // shown as it came.

  var CLOCK_INTERVAL_MS = 10000;

  function pickTime(data) {
    if (typeof data === "string" || typeof data === "number") return String(data);
    if (data && typeof data === "object") {
      var keys = ["time", "now", "datetime", "date"];
      for (var i = 0; i < keys.length; i++) {
        if (data[keys[i]] !== undefined) return String(data[keys[i]]);
      }
    }
    return JSON.stringify(data);
  }

  function setupClock() {
    var value = document.getElementById("clock-value");
    var source = document.getElementById("clock-source");
    if (!value || !source || !window.fetch) return;

    var serverAnswers = false;

    function showLocal(reason) {
      value.textContent = formatClock(new Date());
      source.textContent = "Your computer's clock (" + reason + ")";
    }

    function ask() {
      window.fetch("/api/time", { cache: "no-store" })
        .then(function (response) {
          if (!response.ok) throw new Error("the server answered " + response.status);
          return response.text();
        })
        .then(function (text) {
          var shown;
          try { shown = pickTime(JSON.parse(text)); } catch (e) { shown = text.trim(); }
          serverAnswers = true;
          value.textContent = shown;
          source.textContent = "From the server, /api/time";
        })
        .catch(function (error) {
          serverAnswers = false;
          showLocal("/api/time: " + error.message);
        });
    }

    // Between two questions the local clock keeps ticking on its own.
    window.setInterval(function () {
      if (!serverAnswers) value.textContent = formatClock(new Date());
    }, 1000);
    window.setInterval(ask, CLOCK_INTERVAL_MS);
    ask();
  }

  // ---------------------------------------------------------------------
  // Server check. Each probe is one request; "expect" lists the statuses
  // that count as right. Redirects are not followed, so that the answer of
  // the server itself is seen (a browser then only reports "redirect").

  var PROBES = [
    { label: "Home page", url: "/", expect: [200] },
    { label: "Script, large enough to be compressed", url: "/app.js", expect: [200] },
    { label: "HEAD request", url: "/about.html", method: "HEAD", expect: [200] },
    { label: "First 32 bytes of a file", url: "/files/sample.json",
      headers: { Range: "bytes=0-31" }, expect: [206] },
    { label: "Range past the end", url: "/files/sample.json",
      headers: { Range: "bytes=999999-" }, expect: [416] },
    { label: "Unchanged since last time", url: "/style.css", conditional: true, expect: [304] },
    { label: "Folder without its slash", url: "/docs", expect: ["redirect"] },
    { label: "Folder listing", url: "/docs/", expect: [200] },
    { label: "Hidden file", url: "/.secret", expect: [403] },
    { label: "Missing page", url: "/no-such-page.html", expect: [404] },
    { label: "Server time API", url: "/api/time", expect: [200], optional: true }
  ];

  function send(probe, extraHeaders) {
    var headers = {};
    var name;
    for (name in probe.headers || {}) headers[name] = probe.headers[name];
    for (name in extraHeaders || {}) headers[name] = extraHeaders[name];
    return window.fetch(probe.url, {
      method: probe.method || "GET",
      headers: headers,
      cache: "no-store",
      redirect: "manual"
    });
  }

  // A conditional probe first fetches the file, then asks again with its
  // Last-Modified text, which the server answers with 304.
  function runProbe(probe) {
    if (!probe.conditional) return send(probe);
    return send(probe).then(function (first) {
      var stamp = first.headers.get("Last-Modified");
      if (!stamp) return first;
      return send(probe, { "If-Modified-Since": stamp });
    });
  }

  function describe(response) {
    var h = response.headers;
    var notes = [];
    if (h.get("Content-Range")) notes.push("Content-Range: " + h.get("Content-Range"));
    if (h.get("Expires")) notes.push("Expires: " + h.get("Expires"));
    return {
      status: response.type === "opaqueredirect" ? "redirect" : response.status,
      type: h.get("Content-Type") || "",
      encoding: h.get("Content-Encoding") || "",
      length: formatBytes(h.get("Content-Length")),
      notes: notes.join("; ")
    };
  }

  function addRow(body, probe, result, error) {
    var row = element("tr");
    var passed = !error && probe.expect.indexOf(result.status) >= 0;
    var markClass = passed ? "pass" : (probe.optional ? "skip" : "fail");
    var markText = passed ? "\u2713" : (probe.optional ? "\u2013" : "\u2717");

    row.appendChild(element("td", "mark " + markClass, markText));
    var what = element("td");
    what.appendChild(element("div", "", probe.label));
    what.appendChild(element("code", "", (probe.method || "GET") + " " + probe.url));
    row.appendChild(what);
    row.appendChild(element("td", "", probe.expect.join(" or ")));

    if (error) {
      var failed = element("td", "detail", "No answer: " + error.message);
      failed.setAttribute("colspan", "5");
      row.appendChild(failed);
    } else {
      row.appendChild(element("td", markClass, String(result.status)));
      row.appendChild(element("td", "", result.type));
      row.appendChild(element("td", "", result.encoding));
      row.appendChild(element("td", "num", result.length));
      var detail = result.notes;
      if (!passed && probe.optional) detail = "Not set up yet." + (detail ? " " + detail : "");
      row.appendChild(element("td", "detail", detail));
    }
    body.appendChild(row);
    return passed;
  }

  function setupServerCheck() {
    var button = document.getElementById("check-button");
    var body = document.getElementById("check-results");
    var summary = document.getElementById("check-summary");
    if (!button || !body || !window.fetch) return;

    button.addEventListener("click", function () {
      button.disabled = true;
      while (body.firstChild) body.removeChild(body.firstChild);
      summary.textContent = "Checking\u2026";
      var passedCount = 0;

      // One probe after the other, so the rows keep their order and the
      // server sees one request at a time.
      var chain = Promise.resolve();
      PROBES.forEach(function (probe) {
        chain = chain.then(function () {
          return runProbe(probe).then(
            function (response) { if (addRow(body, probe, describe(response), null)) passedCount++; },
            function (error) { addRow(body, probe, null, error); }
          );
        });
      });
      chain.then(function () {
        summary.textContent = passedCount + " of " + PROBES.length + " answers as expected.";
        button.disabled = false;
      });
    });
  }

  // ---------------------------------------------------------------------

  function start() {
    markCurrentPage();
    setupThemeButton();
    setupClock();
    setupServerCheck();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
